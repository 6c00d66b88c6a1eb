#include "tunecrate/providers/musixmatch.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/platform/transliterate.hpp"
#include "tunecrate/platform/user_agent.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {

ProviderLock musixmatch_lock;

namespace {

constexpr std::string_view kCoverPrefix = "albumCoverart";
// The cover members of today's lyrics page, and the file name of the
// picture the site shows for an album without a cover.
constexpr std::string_view kNextCoverPrefix = "coverImage";
constexpr std::string_view kNoCoverName = "nocover.";
// More digits than any picture size has; keeps the number far from overflow.
constexpr size_t kMaxSizeDigits = 9;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.musixmatch");
  return instance;
}

// One page of the site, fetched under musixmatch_lock with a browser's
// User-Agent (the site serves scripts a page without the embedded data).
std::string fetch_page(const std::string& url) {
  const http::Headers headers{{"User-Agent", random_user_agent()}};
  return locked_get(musixmatch_lock, "Musixmatch", url, {}, headers).text();
}

// The vanity id goes into the path as the site wrote it, "/" included. Only
// bytes that cannot stand in a URL at all (blanks, controls, non-ASCII, ...)
// are escaped, so that an odd id still makes a well-formed request.
std::string requote(std::string_view text) { return http::quote(text, ":/?#[]@!$&'()*+,;=%"); }

// Decimal digits only, as in "100" of albumCoverart100x100.
std::optional<long long> whole_number(std::string_view text) {
  if (text.size() > kMaxSizeDigits) return std::nullopt;
  const auto n = text::parse_digits(text);
  if (!n) return std::nullopt;
  return static_cast<long long>(*n);
}

SongPtr make_song(const Json& state) {
  using lookup::Path;
  const Json track = lookup::get(state, Path{"page", "track"}, lookup::MAP);
  SongFields f;
  f.title = lookup::get(track, "name", lookup::TEXT);
  f.artists = {lookup::get(track, "artistName", lookup::TEXT)};
  f.album = lookup::get(track, "albumName", lookup::TEXT);
  // The site gives the length in whole seconds already.
  f.duration = static_cast<double>(lookup::get(track, "length", lookup::INTEGER));
  f.language = lookup::get(state, Path{"page", "lyrics", "lyrics", "language"}, lookup::TEXT);
  f.genre = lookup::get(track, Path{"primaryGenres", 0, "name"}, lookup::TEXT);
  f.release_date = parse_release_date(lookup::get(track, "firstReleaseDate", lookup::TEXT));
  f.lyrics = lookup::get(state, Path{"page", "lyrics", "lyrics", "body"}, lookup::TEXT);
  f.picture = std::make_shared<MusixmatchPictureProvider>(track);
  return std::make_shared<Song>(std::move(f));
}

// A song from the data of today's lyrics page (props.pageProps.data.trackInfo.data),
// mapped as the old page state is. The page states no length and no genres;
// an instrumental has no lyrics there, and its record none either.
SongPtr make_song_from_track_info(const Json& info) {
  using lookup::Path;
  const Json track = lookup::get(info, "track", lookup::MAP);
  SongFields f;
  f.title = lookup::get(track, "name", lookup::TEXT);
  f.artists = {lookup::get(track, "artistName", lookup::TEXT)};
  f.album = lookup::get(track, "albumName", lookup::TEXT);
  if (auto language = lookup::get(info, Path{"lyrics", "language"}, lookup::TEXT); !language.empty()) {
    f.language = std::move(language);
  }
  f.release_date = parse_release_date(lookup::get(track, "releaseDate", lookup::TEXT));
  if (auto body = lookup::get(info, Path{"lyrics", "body"}, lookup::TEXT); !body.empty()) f.lyrics = std::move(body);
  f.picture = std::make_shared<MusixmatchPictureProvider>(track, MusixmatchPictureProvider::Keys::NextData);
  return std::make_shared<Song>(std::move(f));
}

// The JSON text of a Next.js page's data script, or nullopt: from the end of
// its opening tag to the next closing tag (the JSON cannot hold one: the
// site writes "<" as \u003c in it).
std::optional<std::string_view> find_next_data(std::string_view page) {
  constexpr std::string_view kOpen = R"(<script id="__NEXT_DATA__")";
  const size_t open = page.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t begin = page.find('>', open + kOpen.size());
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = page.find("</script>", begin + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return page.substr(begin + 1, end - begin - 1);
}

// Step four (`state_pattern`) and what follows it: the song of a lyrics
// page, from the old page state or else from today's page data; an empty
// list for a page with neither (an error page, a page that does not exist).
SongList read_lyrics_page(std::string_view page, const Regex& state_pattern) {
  if (const auto state_text = state_pattern.search(page)) {
    const std::optional<Json> state = decode_answer(*state_text->group(1), *logger());
    if (!state) return {};
    return {make_song(*state)};
  }

  if (const auto next_text = find_next_data(page)) {
    const std::optional<Json> decoded = decode_answer(*next_text, *logger());
    if (!decoded) return {};
    const Json& data = *decoded;
    // A page of the site without a track (its "not found" page, say) has
    // page data too, but not this.
    const Json* info = lookup::follow(data, lookup::Path{"props", "pageProps", "data", "trackInfo", "data"});
    const Json* track = info ? lookup::follow(*info, "track") : nullptr;
    if (track && track->is_object()) return {make_song_from_track_info(*info)};
  }
  logger()->debug("Can't find mxmState in song page");
  return {};
}

// Where the lyrics page of a song is when the search page names none:
// "Artist-Name/Song-Title"; nullopt without an artist, or when either name
// keeps nothing.
std::optional<std::string> derived_page(const std::string& song, const std::optional<std::string>& artist) {
  if (!artist || artist->empty()) return std::nullopt;
  const std::string artist_name = musixmatch::page_name(*artist);
  const std::string title_name = musixmatch::page_name(song);
  if (artist_name.empty() || title_name.empty()) return std::nullopt;
  return artist_name + "/" + title_name;
}

}  // namespace

SongList download_musixmatch(const std::string& song, const std::optional<std::string>& artist,
                             const std::optional<std::string>& market) {
  // Step one: the search page's own script, from "var __mxmProps" to its end.
  static const Regex kProps("(?s)<script>(var __mxmProps.*?)</script>", Regex::kDotAll | Regex::kLinearLimit);
  // Step two: the first track's object, ended by the second track or by the
  // end of a one-track list.
  static const Regex kFirstTrack(R"( "tracks":\{"0": (\{.*?\}) (?:,"1":|\],"length":1) )",
                                 Regex::kDotAll | Regex::kExtended | Regex::kLinearLimit);
  // Step three: the track's attributes, which hold its page name.
  static const Regex kAttributes(R"( "attributes": ({.*?}) ,"id": )",
                                 Regex::kDotAll | Regex::kExtended | Regex::kLinearLimit);
  // Step four: the lyrics page's state object.
  static const Regex kState(R"((?s)<script>.*?var __mxmState\s*=\s*({.*?});?</script>)",
                            Regex::kDotAll | Regex::kLinearLimit);

  logger()->info("Searching {} on Musixmatch...", format_query(song, artist, market));

  const std::string term = artist && !artist->empty() ? song + " " + *artist : song;
  const std::string base = services::base_url(kMusixmatchService);
  const std::string search_page = fetch_page(base + "/search/" + http::quote_path(term) + "/tracks");

  const auto props = kProps.search(search_page);
  if (!props) {
    logger()->debug("Can't find mxmProps in search page");
    // Today's site fills its search page in the browser, so the page names
    // no track: the lyrics page is asked for where the site puts it.
    const auto page = derived_page(song, artist);
    if (!page) return {};
    logger()->debug("Asking for the lyrics page '{}'", *page);
    return read_lyrics_page(fetch_page(base + "/lyrics/" + requote(*page)), kState);
  }
  const auto first_track = kFirstTrack.search(*props->group(1));
  if (!first_track) {
    logger()->debug("Can't find tracks list in mxmProps");
    return {};
  }
  const auto attributes_text = kAttributes.search(*first_track->group(1));
  if (!attributes_text) {
    logger()->debug("Can't find attributes in tracks list");
    return {};
  }
  const std::optional<Json> decoded = decode_answer(*attributes_text->group(1), *logger());
  if (!decoded) return {};
  const Json& attributes = *decoded;

  const auto vanity = attributes.find("commontrack_vanity_id");
  if (vanity == attributes.end() || !vanity->is_string()) {
    throw UnexpectedAnswerError("Musixmatch track attributes have no text 'commontrack_vanity_id'");
  }
  return read_lyrics_page(fetch_page(base + "/lyrics/" + requote(vanity->get<std::string>())), kState);
}

MusixmatchPictureProvider::MusixmatchPictureProvider(const Json& track, Keys keys) : keys_(keys) {
  // A cover of no stated size gives no guesses: with nothing else listed it
  // would be the one guessed from.
  const auto sure = get_sure_pictures(track);
  guess_ = !sure.empty() && sure.front()->size() > 0;
  build(track);
}

std::vector<PicturePtr> MusixmatchPictureProvider::get_sure_pictures(const Json& track) const {
  std::vector<PicturePtr> pictures;
  if (!track.is_object()) return pictures;
  const std::string_view prefix = keys_ == Keys::NextData ? kNextCoverPrefix : kCoverPrefix;
  PicturePtr unsized;
  for (const auto& [key, value] : track.items()) {
    const std::string_view name(key);
    if (!name.starts_with(prefix)) continue;
    // The site leaves the sizes it lacks as empty texts; a URL we would refuse
    // to fetch would fail the whole song's cover later, and guesses made from
    // it would be no better.
    if (!value.is_string() || !http::is_http_url(value.get<std::string>())) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (keys_ == Keys::NextData) {
      // Today's pages stand the site's "no cover" picture where an album has
      // none; it is no cover of this song.
      const std::string& url = value.get_ref<const std::string&>();
      if (std::string_view(url).substr(url.rfind('/') + 1).starts_with(kNoCoverName)) continue;
      if (rest.empty()) {
        if (!unsized) unsized = std::make_shared<Picture>(url, 0);
        continue;
      }
    }
    const auto size = whole_number(rest.substr(0, rest.find('x')));
    if (!size) continue;
    pictures.push_back(std::make_shared<Picture>(value.get<std::string>(), *size));
  }
  if (unsized) pictures.push_back(std::move(unsized));
  return pictures;
}

std::string MusixmatchPictureProvider::get_url_for_size(long long size) const {
  return guess_ ? PictureProvider::get_url_for_size(size) : std::string();
}

namespace musixmatch {

std::string page_name(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalizer: ") + u_errorName(status));
  // Decomposed, an accented Latin letter is its base letter and a mark.
  const icu::UnicodeString source = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalizer: ") + u_errorName(status));

  icu::UnicodeString name;
  bool dash = false;        // a run of other characters since the last one kept
  bool keep_marks = false;  // the last one kept is a letter of another script
  auto keep = [&](UChar32 c) {
    if (dash && !name.isEmpty()) name.append(static_cast<UChar32>('-'));
    dash = false;
    name.append(c);
  };
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    i += U16_LENGTH(c);
    const uint32_t category = U_MASK(u_charType(c));
    if (category & U_GC_M_MASK) {
      // A Latin letter's accent goes; the marks of other scripts are part of
      // their letters (the site keeps "ぐ", which decomposes into く and a mark).
      if (keep_marks) name.append(c);
      continue;
    }
    if (!(category & (U_GC_L_MASK | U_GC_ND_MASK))) {
      dash = true;
      keep_marks = false;
      continue;
    }
    UErrorCode script_status = U_ZERO_ERROR;
    if (c >= 0x80 && uscript_getScript(c, &script_status) == USCRIPT_LATIN) {
      // Latin letters without a decomposition (ø, ß, æ, ł) by their ASCII form.
      std::string utf8;
      icu::UnicodeString(c).toUTF8String(utf8);
      const std::string ascii = translit::to_ascii(utf8);
      if (translit::is_ascii(ascii)) {
        for (const char a : ascii) {
          if ((a >= '0' && a <= '9') || (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z')) {
            keep(static_cast<UChar32>(a));
          } else {
            dash = true;
          }
        }
      } else {
        keep(c);  // no ASCII form: the letter as it is
      }
      keep_marks = false;
      continue;
    }
    keep(c);
    keep_marks = c >= 0x80;
  }
  std::string out;
  nfc->normalize(name, status).toUTF8String(out);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalizer: ") + u_errorName(status));
  return out;
}

}  // namespace musixmatch

}  // namespace tunecrate
