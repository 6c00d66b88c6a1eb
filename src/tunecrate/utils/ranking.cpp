/*
 * Scores a provider's candidates for a song against the merge of the best items and sorts them by
 * a weighted average, highest first. order_results() keeps just the songs of score_results(),
 * which builds one Reference and passes the candidates through score_candidate(); a candidate that
 * shares no title word or no artist is dropped there instead of getting a low score. Titles on
 * both sides get the same lower-casing and transliteration, so a change to that step must reach
 * both. The patterns and the wrapped scorers are function-local statics, shared without a lock
 * because nothing changes them after their initialization.
 */
#include "tunecrate/utils/ranking.hpp"

#include <fmt/format.h>
#include <rapidfuzz/fuzz.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/platform/transliterate.hpp"

namespace tunecrate {
namespace {

// score_candidate() divides by kWeightSum, so a weight changed without the sum would shift the
// scale of the averages; this stops the build instead.
static_assert(kSubScoreWeights[0] + kSubScoreWeights[1] + kSubScoreWeights[2] + kSubScoreWeights[3] +
                  kSubScoreWeights[4] + kSubScoreWeights[5] ==
              kWeightSum);

// The patterns, compiled once on first use and then shared read-only.
const Regex& word_pattern() {
  static const Regex r("\\w+");
  return r;
}

const Regex& sentence_noise_pattern() {
  // The bracket match is the shortest one, so words between two bracketed parts survive. A hyphen
  // cuts off the rest only when white space follows it: "Lo-Fi" stays whole.
  static const Regex r("(?i)\\(.*?\\)|-\\s+.*|feat");
  return r;
}

const Regex& saint_pattern() {
  // White space or the end must follow, so "stop" does not match. Group 1 keeps the ending of
  // "ste" or "sts" and group 2 the white space, for normalize_title() to put back; the full stop
  // is in neither and disappears.
  static const Regex r("\\bst(e?s?)\\.?(\\s+|$)");
  return r;
}

const Regex& official_pattern() {
  // The matches are counted, not just tested. "audio" counts here only when an "official" form
  // comes later in the text: "audio official" gives 2, "official audio" gives 1.
  static const Regex r("(?i)(\\b[ou]ffi[cz]i[ae]l|_off\\b|\\btopic\\b|audio(?=.*\\b[ou]ffi[cz]i[ae]l))",
                       Regex::kCaseless);
  return r;
}

const Regex& audio_pattern() {
  static const Regex r("(?i)\\baudio\\b", Regex::kCaseless);
  return r;
}

// Versions that are not the plain studio recording: hour-long loops, 8D and
// sped-up edits, acoustic and live takes, remixes, other versions, records
// of a show, and uploads named after a date.
const Regex& discard_pattern() {
  // "remix", "version" and "record" are open at the end and so take "remixed" or "versions" too,
  // while "live" is bounded on both sides and leaves "alive" alone.
  static const Regex r(
      "\\d+ h(?:our)\\b"
      "|\\b8d audio\\b"
      "|\\bspee?d up\\b"
      "|\\baco?usti"
      "|\\blive\\b"
      "|\\bdire[ct]ta?\\b"
      "|\\bremix"
      "|\\bversion"
      "|\\brecord"
      "|\\d+[./-]\\d+[./-]\\d+",
      Regex::kCaseless);
  return r;
}

// The letters, digits and white space of a text (invalid UTF-8 dropped).
std::string reduce_text(std::string_view text) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character, and past an ill-formed sequence too, for which it sets c
    // negative; so the loop goes forward on bad input as well.
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) || u_isUWhiteSpace(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

// Scores below the cutoff come back as 0, which callers use as "no match".
template <class Scorer>
double score_texts(Scorer scorer, std::string_view a, std::string_view b, double cutoff) {
  // rapidfuzz compares code units; on UTF-8 a non-ASCII character would
  // count as several edits, so such texts are compared as code points.
  if (translit::is_ascii(a) && translit::is_ascii(b)) return scorer(a, b, cutoff);
  // Both texts are converted even if just one is non-ASCII, so that the scorer compares the same
  // units on both sides.
  std::u32string ua = translit::to_code_points(a);
  std::u32string ub = translit::to_code_points(b);
  return scorer(std::u32string_view(ua), std::u32string_view(ub), cutoff);
}

const FuzzFn& wrapped_ratio() {
  static const FuzzFn f = fuzz_wrapper([](std::string_view a, std::string_view b, double cutoff) {
    return score_texts([](auto x, auto y, double c) { return rapidfuzz::fuzz::ratio(x, y, c); }, a, b, cutoff);
  });
  return f;
}

const FuzzFn& wrapped_partial_ratio() {
  static const FuzzFn f = fuzz_wrapper([](std::string_view a, std::string_view b, double cutoff) {
    return score_texts([](auto x, auto y, double c) { return rapidfuzz::fuzz::partial_ratio(x, y, c); }, a, b, cutoff);
  });
  return f;
}

bool has_badge(const Song& song, std::string_view badge) {
  const YoutubeVideo* video = song.youtube_video();
  if (!video) return false;
  return std::find(video->badges.begin(), video->badges.end(), badge) != video->badges.end();
}

double time_score(double reference, double candidate) {
  // Without a reference duration there is nothing to measure against: every
  // candidate gets the same full score, so the time neither helps nor hurts
  // any of them and the other scores decide the order. (0 would order them
  // the same way, but would pull every average down for a mere lack of data.)
  if (!(reference > 0)) return 100;
  // The penalty grows with the square of the excess over the tolerance and shrinks with the
  // reference's length: an excess of 10 costs 100 / 200 * 100 = 50 points at a reference of 200,
  // but 25 at 400.
  double excess = std::max(std::fabs(candidate - reference) - kTimeTolerance, 0.0);
  double penalty = excess * excess / reference * 100;
  return std::max(100 - penalty, 0.0);
}

std::string dump_line(const ScoredSong& e) {
  std::string line = shortest_repr(e.score.average) + " (";
  for (size_t i = 0; i < e.score.sub_scores.size(); ++i) {
    if (i) line += ' ';
    line += shortest_repr(round3(e.score.sub_scores[i]));
  }
  line += "): ";
  line += e.song->display();
  return line;
}

}  // namespace

// The second attempt, on the reduced texts, is outside the try block: if it throws too, the
// exception reaches the caller.
FuzzFn fuzz_wrapper(FuzzFn score) {
  return [score = std::move(score)](std::string_view a, std::string_view b, double cutoff) {
    try {
      return score(a, b, cutoff);
    } catch (const std::exception&) {
      return score(reduce_text(a), reduce_text(b), cutoff);
    }
  };
}

double _ratio(std::string_view a, std::string_view b, double cutoff) { return wrapped_ratio()(a, b, cutoff); }

// Rates the shorter text against the best matching stretch of the longer one, which is how a
// single artist is found within the joined artists of a candidate.
double _partial_ratio(std::string_view a, std::string_view b, double cutoff) {
  return wrapped_partial_ratio()(a, b, cutoff);
}

std::string transliterate(std::string_view text) { return translit::to_ascii(text); }

namespace {

// Lower-cased first, then transliterated: letters the transliteration makes
// keep the case it gives them.
std::string lower_transliterated(std::string_view text) { return transliterate(translit::to_lower(text)); }

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& m : word_pattern().find_all(text)) words.emplace_back(m.str());
  return words;
}

}  // namespace

std::vector<std::string> _get_sentence_words(std::string_view text) { return words_of(lower_transliterated(text)); }

// The noise goes first, while brackets and hyphens are still there to be recognized; splitting
// into words then drops the remaining punctuation. "Lo-Fi (Live) - Remastered" becomes "lo fi".
std::string _normalize_sentence(std::string_view text) {
  std::string cleaned = sentence_noise_pattern().replace(text, "");
  return text::join(_get_sentence_words(cleaned), " ");
}

std::string normalize_title(std::string_view text) { return saint_pattern().replace(text, "saint$1$2"); }

double round3(double value) {
  if (!std::isfinite(value)) return value;
  // glibc's printf rounds the exact binary value, halves to even, as
  // Python's round() does; reading the text back gives the nearest double.
  char buffer[512];
  // The buffer holds any finite double: at most 309 digits before the point, plus sign, point,
  // three decimals and the terminator. An exact tie such as 0.0625 gives 0.062.
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::strtod(buffer, nullptr);
}

std::string shortest_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back exactly, laid out as Python's repr:
  // positional for decimal exponents from -4 to 15, else d.ddde+XX.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Only the digits are kept; the exponent says where the point goes back in.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  // 0.05 has digits "5" and exponent -2 and takes the first branch; 100 has "1" and 2 and is
  // filled up to "100.0"; 87.5 has "875" and 1 and is split into "87" and "5". 1e16 falls outside
  // the range and prints as "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out +=
          digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

Reference::Reference(const SongList& best_items) : song(Song::merge(best_items)) {
  title = normalize_title(song->title());
  name_text = lower_transliterated(title);
  title_words = words_of(name_text);
  for (const auto& artist : song->artists()) artists.push_back(_normalize_sentence(artist));
  if (auto c = song->copyright(); c && !c->empty()) copyright = _normalize_sentence(*c);
  duration = song->duration();
}

std::optional<CandidateScore> score_candidate(const Reference& ref, const Song& candidate, bool length_optional) {
  const std::string song_title = normalize_title(candidate.title());

  // The words and the name score read the same lower-case ASCII form.
  const std::string song_text = lower_transliterated(song_title);
  std::vector<std::string> words = words_of(song_text);
  // The set holds views into `words`, which must stay alive and unchanged as long as the set is
  // used.
  std::unordered_set<std::string_view> word_set(words.begin(), words.end());
  bool shares_word = std::any_of(ref.title_words.begin(), ref.title_words.end(),
                                 [&](const std::string& w) { return word_set.count(w) != 0; });
  if (!shares_word) return std::nullopt;

  // Joined into one text, so that a reference artist is found whichever of the candidate's artists
  // carries the name.
  const std::string all_r_artists = _normalize_sentence(text::join(candidate.artists(), " "));

  size_t matching = 0;
  for (const auto& artist : ref.artists) {
    if (_partial_ratio(artist, all_r_artists, kArtistCutoff) != 0) ++matching;
  }
  if (matching == 0) return std::nullopt;

  CandidateScore score;
  auto& s = score.sub_scores;
  // The division is safe from zero: a match was counted above, so the reference has at least one
  // artist. One match out of two gives 50.
  s[kArtistMatch] = static_cast<double>(matching) / static_cast<double>(ref.artists.size()) * 100;
  s[kNameMatch] = _ratio(ref.name_text, song_text, kNameCutoff);

  double official = 100.0 * static_cast<double>(official_pattern().count(song_title + " " + all_r_artists));
  // The badge only stands in for missing words and adds nothing to them. "audio" in the title then
  // counts on top of either: "Song Official Audio" gets 100 + 100 = 200, while "Song Audio"
  // without a badge stays at 0.
  if (official == 0 && has_badge(candidate, kVerifiedArtistBadge)) official = 100;
  if (official != 0) official += 100.0 * static_cast<double>(audio_pattern().count(song_title));
  s[kOfficialMatch] = official;

  if (ref.copyright) {
    s[kCopyrightMatch] = 80 + (all_r_artists.find(*ref.copyright) != std::string::npos ? 20 : 0);
  } else {
    s[kCopyrightMatch] = 100;
  }

  // With length_optional, a candidate without a length gets the full score that time_score() gives
  // for a missing reference. Otherwise its duration is compared as it stands.
  const bool unmeasured = length_optional && !(candidate.duration() > 0);
  s[kTimeMatch] = unmeasured ? time_score(0, 0) : time_score(ref.duration, candidate.duration());
  // Written as 0 - x so that no discard term gives 0, not -0.
  s[kDiscardMatch] = 0 - 100.0 * static_cast<double>(discard_pattern().count(song_title));

  // The average is no percentage: the official score can pass 100, and the discard score goes down
  // by 100 per match, so "Song (Live Remix)" brings in -200.
  double total = 0;
  for (size_t i = 0; i < s.size(); ++i) total += kSubScoreWeights[i] * s[i];
  score.average = round3(total / kWeightSum);
  return score;
}

std::vector<ScoredSong> score_results(const std::string& provider, const SongList& best_items, const Results& results,
                                      const RankingFacts& facts) {
  const Reference ref(best_items);
  std::vector<ScoredSong> entries;
  // A reference title without words could share none with a candidate, so scoring is skipped; like
  // an unknown provider, it gives an empty list.
  if (results.contains(provider) && !ref.title_words.empty()) {
    for (const auto& candidate : results.at(provider)) {
      if (!candidate) continue;
      if (auto score = score_candidate(ref, *candidate, facts.length_optional)) entries.push_back({candidate, *score});
    }
  }
  // Averages are already rounded to three decimals, so near-equal ones tie, and the stable sort
  // leaves tied songs in the provider's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScoredSong& a, const ScoredSong& b) { return a.score.average > b.score.average; });

  static const auto logger = log::get("tunecrate.utils");
  // Checked first so that the dump is not put together when nobody will read it.
  if (logger->should_log(spdlog::level::debug)) {
    std::string lines;
    for (const auto& e : entries) {
      if (!lines.empty()) lines += '\n';
      lines += dump_line(e);
    }
    logger->debug("{} sorted results:\n{}", facts.display_name.empty() ? provider : facts.display_name, lines);
  }
  return entries;
}

SongList order_results(const std::string& provider, const SongList& best_items, const Results& results,
                       const RankingFacts& facts) {
  std::vector<ScoredSong> entries = score_results(provider, best_items, results, facts);
  SongList out;
  out.reserve(entries.size());
  // The entries are local to this call, so their songs can be moved out; the scores are dropped
  // with them.
  for (auto& e : entries) out.push_back(std::move(e.song));
  return out;
}

}  // namespace tunecrate
