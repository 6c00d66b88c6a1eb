// Result ordering: filters one provider's candidates against a reference
// song merged from the other providers' best candidates and sorts the rest
// best first; plus the small text tools it uses (sentence words, sentence
// normalising, title normalising, transliteration, the fuzzy scores). It
// knows no provider by name: what it must know of one comes as RankingFacts.
//
// Everything here is safe from any thread: the patterns are compiled once
// and shared read-only, the fuzzy scores hold no state, and transliteration
// uses a per-thread ICU instance. order_results runs in a song worker and
// reads only that song's records.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The six sub-scores of a candidate, in the order of the debug dump.
enum SubScore : size_t { kArtistMatch, kNameMatch, kOfficialMatch, kCopyrightMatch, kTimeMatch, kDiscardMatch };

// Their weights in the average, and the weights' sum.
inline constexpr std::array<double, 6> kSubScoreWeights{1, 1, 2, 2, 3, 2};
inline constexpr double kWeightSum = 11;

// The fuzzy-score cut-offs: an artist matches at 85 or more; a title scores
// 0 below 60.
inline constexpr double kArtistCutoff = 85;
inline constexpr double kNameCutoff = 60;

// A candidate's duration may differ from the reference's by this many
// seconds before it loses time score.
inline constexpr double kTimeTolerance = 4;

// The badge of an artist's official channel.
inline constexpr const char* kVerifiedArtistBadge = "BADGE_STYLE_TYPE_VERIFIED_ARTIST";

// A fuzzy score of two texts with a cut-off (0 for a result below it), from
// 0 to 100.
using FuzzFn = std::function<double(std::string_view, std::string_view, double)>;

// Wraps `score`: when it throws on the texts, both texts are reduced to
// their letters, digits and white space and scored once more; an exception
// from that second call propagates.
FuzzFn fuzz_wrapper(FuzzFn score);

// rapidfuzz's fuzz::ratio and fuzz::partial_ratio, wrapped. Pure ASCII texts
// are compared byte by byte, others code point by code point.
double _ratio(std::string_view a, std::string_view b, double cutoff = 0);
double _partial_ratio(std::string_view a, std::string_view b, double cutoff = 0);

// The runs of word characters of the text, lower-cased then transliterated.
std::vector<std::string> _get_sentence_words(std::string_view text);

// The lower-case ASCII words of the text without parenthesised parts, a
// dash-led tail and the letters "feat", joined by blanks:
// "A (feat. B) - C" -> "a", "Artist - Topic" -> "artist".
std::string _normalize_sentence(std::string_view text);

// "st. louis" -> "saint louis" (also ste, sts, stes; lower case only).
std::string normalize_title(std::string_view text);

// The text in ASCII (platform transliterator).
std::string transliterate(std::string_view text);

// The number rounded to three decimals, halves to the even digit, decided on
// the exact binary value (as Python's round(x, 3)).
double round3(double value);
// The shortest decimal text that reads back as `value`, always with a
// decimal point or exponent (as Python's repr of a float): 100.0, 63.636.
std::string shortest_repr(double value);

// The scores of one candidate that passed both filters.
struct CandidateScore {
  std::array<double, 6> sub_scores{};  // indexed by SubScore, unrounded
  double average = 0;                  // rounded to three decimals
};

// The reference as order_results sees it, prepared once per call.
struct Reference {
  explicit Reference(const SongList& best_items);
  SongPtr song;                          // merged
  std::string title;                     // normalize_title of its title
  std::vector<std::string> title_words;  // of `title`
  std::string name_text;                 // `title` lower-cased, then ASCII
  std::vector<std::string> artists;      // each _normalize_sentence'd
  std::optional<std::string> copyright;  // _normalize_sentence'd, when present
  double duration = 0;
};

// Scores one candidate; nullopt when it shares no title word with the
// reference or none of the reference's artists matches it. With
// `length_optional`, a candidate without a duration (0) is not measured, as
// against a reference without one, instead of scoring as a zero-second song.
std::optional<CandidateScore> score_candidate(const Reference& reference, const Song& candidate,
                                              bool length_optional = false);

// One kept candidate with its scores.
struct ScoredSong {
  SongPtr song;
  CandidateScore score;
};

// What the ranking must know of the provider whose candidates it orders.
struct RankingFacts {
  // Its name in the debug dump ("YouTube sorted results"); empty: the key.
  std::string display_name;
  // Its records may have no length (see score_candidate).
  bool length_optional = false;
};

// The candidates of results[provider] that match the merged best_items,
// best first; equal averages keep the provider's order. An absent provider
// list is an empty one.
SongList order_results(const std::string& provider, const SongList& best_items, const Results& results,
                       const RankingFacts& facts = {});
// The same candidates in the same order, with the scores they were ordered
// by (for showing why a video was chosen).
std::vector<ScoredSong> score_results(const std::string& provider, const SongList& best_items, const Results& results,
                                      const RankingFacts& facts = {});

}  // namespace tunecrate
