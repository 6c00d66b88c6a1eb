// Regular expressions over UTF-8 text: PCRE2 with UTF and Unicode properties,
// JIT-compiled once. A Regex is immutable after construction and may be used
// from any number of threads at once (match data is per call).
// Subjects may hold invalid UTF-8: such bytes simply never match a character.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate {

// A match given up on because it would take too long (PCRE2's match, depth
// or heap limit): a pathological subject for the pattern, not a bad pattern.
// A pattern's budget is PCRE2's default of ten million steps, whatever the
// subject's length; one made with kLinearLimit gets more on a long subject.
class RegexLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,
    kDotAll = 1u << 1,
    kExtended = 1u << 2,  // free-spacing: blanks in the pattern are layout
    // For patterns that read embedded data out of a whole page: the budget
    // grows with the subject's length (kLinearStepsPerByte per byte, never
    // below the default), so that a scan through a page of any size
    // succeeds, while a match that backtracks more than linearly is still
    // given up on.
    kLinearLimit = 1u << 4,
  };
  // A lazy scan to a closing tag ("(.*?);?</script>") costs PCRE2's JIT at
  // most two steps per byte (measured with PCRE2 10.42 for every page
  // pattern of the providers, over fillings meant to make it backtrack);
  // twice that leaves headroom.
  static constexpr unsigned long long kLinearStepsPerByte = 4;
  // PCRE2's own default budget, which every other pattern keeps.
  static constexpr unsigned long long kDefaultMatchLimit = 10'000'000;

  // One match: group 0 is the whole match. A group that did not take part
  // is std::nullopt.
  class Match {
   public:
    std::optional<std::string_view> group(size_t index) const;
    std::optional<std::string_view> group(std::string_view name) const;
    std::string_view str() const { return *group(0); }
    size_t start() const { return begin_; }
    size_t end() const { return end_; }
    size_t group_count() const { return groups_.size(); }

   private:
    friend class Regex;
    std::vector<std::optional<std::string_view>> groups_;
    std::vector<std::pair<std::string, size_t>> names_;
    size_t begin_ = 0;
    size_t end_ = 0;
  };

  // Compiles the pattern; throws std::invalid_argument with PCRE2's message.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `start`. The string_views of the
  // match point into `subject`, which must outlive them.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  // Every match, left to right, without overlap.
  std::vector<Match> find_all(std::string_view subject) const;
  size_t count(std::string_view subject) const;
  // Replaces every match; the replacement may name groups as $1, ${1}, ${name}.
  std::string replace(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunecrate
