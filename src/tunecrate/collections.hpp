// Playlists, albums and tracks of Spotify and Deezer as song arguments. A
// SONG argument that is a link to one of them is replaced, where it stands,
// by one song per track of the collection, read page by page from the
// service's API. Each song carries its title, artist and the "market:CC"
// the user gave with the link as data, and a text to show for it ("Title --
// Artist market:CC"): a title that holds "--", "market:" or a video link is
// still that title. Arguments that are not such links stay as they are.
//
// Link forms:
//   https://open.spotify.com[/intl-xx]/{playlist|album|track}/ID[?...]
//   https://open.spotify.com/user/NAME/playlist/ID (an older share form)
//   spotify:{playlist|album|track}:ID, spotify:user:NAME:playlist:ID
//   https://www.deezer.com[/xx]/{playlist|album|track}/ID[?...]
//   https://spotify.link/..., https://link.deezer.com/..., https://deezer.page.link/...:
//     share links that only redirect to one of the forms above; at most
//     kMaxShareRedirects redirects are followed, over http(s) alone, and
//     nothing of the answers but the link they lead to is used.
// The requests go to the spotify-api and deezer-api base URLs, under
// spotify_lock and deezer_lock like the searches; Spotify's use the shared
// token cache, so links and searches of one run cost one token. A page's
// "next" link is followed by its path and query on that same base URL, so
// the token never goes to a host it was not meant for.
//
// Runs on the main thread before the batch starts (the locks make it safe
// beside searches all the same). Only the songs are kept: each page is
// decoded, turned into songs and dropped before the next is asked for.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunecrate/utils/query.hpp"

namespace tunecrate::collections {

// A link that names a collection but cannot be read: another kind of page
// (an artist, a show, a user), an id of the wrong shape, or an answer that
// is an error or not the expected shape. what() says which, with the
// service's own message when it gave one.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The catalogue a link belongs to.
enum class Catalog { Spotify, Deezer };
enum class Kind { Playlist, Album, Track };

struct Link {
  Catalog catalog;
  Kind kind;
  std::string id;
  std::optional<std::string> market;  // the argument's "market:CC", when given
  friend bool operator==(const Link&, const Link&) = default;
};

// The collection a song came from, shared by all of its songs.
struct Collection {
  Link link;
  // Its name as the catalogue gives it (a playlist's or album's name, a
  // track's title), read only when asked for (expand_links' `with_names`);
  // fallback_name() when it could not be read; empty when not asked for.
  std::string name;
  // "spotify:playlist:ID", "deezer:album:ID": the collection whatever form
  // its link was written in (the market left out), as records name it.
  std::string key() const;
  // "spotify-playlist-ID": the key as a name, for a collection whose name
  // cannot be read.
  std::string fallback_name() const;
};

// Redirects a share link may take to reach the link it stands for.
inline constexpr size_t kMaxShareRedirects = 5;

// A collection larger than this many pages is taken for an answer that never
// ends: Spotify and Deezer cap playlists at 10,000 tracks, which is 100 pages
// of 100 (400 of Deezer's default 25).
inline constexpr size_t kMaxPages = 2000;

// What the argument is: nullopt for a plain song text; the link when it is
// one of the forms above (with or without a "market:CC" tag around it).
// Throws ReadError for a Spotify or Deezer link that is not one of them
// (another kind of page, or an id that is not the service's shape). A share
// link is followed to the link it names (ReadError when it leads nowhere
// that can be read; http::HttpError for a failed transfer).
std::optional<Link> parse_link(const std::string& argument);

// "Title -- Artist market:CC" ("Title" alone without an artist, no market
// part without a market), the text a collection's song is shown and
// archived by. Line breaks and other control characters become blanks, and
// a "--" inside the title is made a single "-", so that the text reads as
// the same title and artist.
std::string song_text(const std::string& title, const std::string& artist, const std::optional<std::string>& market);

// One entry of the expanded arguments, in order: a song to run, or a link
// that could not be read.
struct SongRequest {
  // What the log, the summary, the report and the archive call it: the
  // argument as given, or a collection's song_text.
  std::string text;
  // A collection's song: its title, artist and market, to be used as they
  // are; nullopt for a text the user wrote, which parse_query reads.
  std::optional<ParsedQuery> query;
  // The link could not be read (already reported on standard error): the
  // entry stands for the link's songs in the summary and the report.
  std::exception_ptr link_error;
  // The collection the song was read from; nullptr for a text the user wrote
  // (and for a link that could not be read).
  std::shared_ptr<const Collection> collection;
};

struct ReadCount {
  size_t songs = 0;
  size_t skipped = 0;  // entries that are no song: episodes, local files, null or untitled tracks
};

// Reads the collection in its order, every page, and hands each song to
// `add` as soon as its page is decoded. Throws ReadError (and
// http::HttpError for a failed transfer) part way through: the caller
// decides what becomes of the songs already handed over. A "next" page that
// was already read in this collection is an error of the link.
// `with_name`: the collection's name is read first (one more request for a
// playlist or an album); a name that cannot be read gives a warning and
// the fallback name.
ReadCount read_link(const Link& link, const std::function<void(SongRequest)>& add, bool with_name = false);

// The arguments with every link replaced by its songs, in place and in
// order. A collection named twice (in any of its forms, with the same
// market) is read once and its songs are listed once. A link that cannot be
// read is reported as "Error when reading '<argument>':" with the reason on
// standard error and stays as one entry carrying the error; the other
// arguments go on. With -v, one line per collection: "Reading playlist
// '<argument>': 57 songs"; skipped entries give one warning per collection.
// `with_names`: each collection's name is read too (see read_link).
std::vector<SongRequest> expand_links(const std::vector<std::string>& arguments, bool with_names = false);

}  // namespace tunecrate::collections
