// Every service's answer for one song, in the shapes a fault-tolerance test
// serves: good, JSON cut in the middle, null in every field read, numbers
// where text is expected (and text where numbers are), and 10,000-entry
// arrays. Each answer is what one endpoint sends for the song: the token,
// Spotify's and iTunes's searches, Musixmatch's search and lyrics pages,
// Deezer's search and song page, LRCLIB's lyrics, YouTube's results and
// watch pages.
// Pure functions; any thread may use them.
#pragma once

#include <string>

namespace tunecrate::testing {

// A song as the services know it; its answers agree on every field.
struct AnswerSong {
  std::string key;  // appears in every URL of the song's own requests
  std::string title;
  std::string artist;
  std::string album;
  int seconds = 2;  // the length every service gives (and the audio should have)

  std::string query() const { return title + " -- " + artist; }
  std::string final_name() const { return artist + " - " + title + ".mp3"; }
  std::string video_id() const { return "vid-" + key; }
  // Musixmatch's "Artist-Name/Song-Title".
  std::string vanity() const;
};

// Where the song page, the cover and the audio stream the answers name are:
// a server's URL ("http://127.0.0.1:PORT"), or a port that refuses.
struct AnswerPlaces {
  std::string deezer_page_base;  // its pages at /deezer/KEY
  std::string cover_base;        // /cover/KEY-300.jpg
  std::string audio_base;        // /audio/KEY.webm
};

// How an answer is made:
//   Good     what the service answers for the song.
//   BadJson  JSON cut in the middle; for a page, page data that is no
//            valid JSON (for the watch page, its JSON-LD).
//   Nulls    null in every field the provider reads (a null-laden entry
//            before the good one where the answer is a list; the watch page
//            keeps its stream URL).
//   Numbers  numbers where text is expected (and text where numbers are),
//            in an entry before the good one.
//   Long     kLongArray entries: the good one followed by decoys for result
//            lists; that many lyrics lines, genres, composers or authors
//            where there is no list; a token that is an array.
enum class AnswerShape { Good, BadJson, Nulls, Numbers, Long };
inline constexpr int kLongArray = 10000;

std::string spotify_token_answer(AnswerShape shape);  // valid for an hour from now
std::string spotify_search_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape);
std::string itunes_search_answer(const AnswerSong& t, AnswerShape shape);
std::string musixmatch_search_answer(const AnswerSong& t, AnswerShape shape);
std::string musixmatch_lyrics_answer(const AnswerSong& t, AnswerShape shape);
std::string deezer_search_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape);
std::string deezer_page_answer(const AnswerSong& t, AnswerShape shape);
std::string youtube_results_answer(const AnswerSong& t, AnswerShape shape);
// LRCLIB's /api/get: two timed lines and the plain text.
std::string lrclib_get_answer(const AnswerSong& t, AnswerShape shape);
// Its own <title> is the video id: an extractor falling back to it gives a
// name that is no final name.
std::string watch_page_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape);

}  // namespace tunecrate::testing
