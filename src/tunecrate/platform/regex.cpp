/*
 * Compiles a pattern once with PCRE2 and runs it over a subject from any byte offset. The
 * constructor fills an Impl with the compiled code and a copy of its group names, and searches
 * only read it. Each search() makes its own match data and, for a kLinearLimit pattern, its own
 * match context. find_all() calls search() again from where the last match ended; count() and
 * replace() work on the list it returns.
 */
#include "tunecrate/platform/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tunecrate {

// Owns the compiled code. If the Regex constructor throws, impl_ already exists and is destroyed,
// so the code is freed then too; pcre2_code_free() accepts the null of a failed compile.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  bool linear_limit = false;
  std::vector<std::pair<std::string, size_t>> names;
  ~Impl() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Sized from the pattern, so there is an offset pair for the whole match and one for each group.
// The destructor frees it on every way out of search(), the throwing ones included.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

// The budget of one match of a kLinearLimit pattern over `length` bytes.
struct LinearLimit {
  explicit LinearLimit(size_t length) : context(pcre2_match_context_create(nullptr)) {
    if (!context) throw std::bad_alloc();
    // With 4 steps per byte the default of 10,000,000 holds up to 2,500,000 bytes; 50,000,000
    // bytes get 200,000,000 steps. PCRE2 takes a 32-bit limit, so a larger product is capped
    // rather than wrapped round to a small budget.
    const unsigned long long steps =
        std::max(Regex::kDefaultMatchLimit, Regex::kLinearStepsPerByte * static_cast<unsigned long long>(length));
    const auto limit = static_cast<uint32_t>(std::min<unsigned long long>(steps, UINT32_MAX));
    pcre2_set_match_limit(context, limit);
    // Only the interpreter (without JIT) counts depth; it gets the same budget.
    pcre2_set_depth_limit(context, limit);
  }
  ~LinearLimit() { pcre2_match_context_free(context); }
  LinearLimit(const LinearLimit&) = delete;
  LinearLimit& operator=(const LinearLimit&) = delete;
  pcre2_match_context* context;
};

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // MATCH_INVALID_UTF: a subject with invalid UTF-8 (remote text) is matched
  // as far as it is valid instead of failing the match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  // Not a PCRE2 option: it is kept aside, and search() turns it into a match context.
  impl_->linear_limit = (flags & kLinearLimit) != 0;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!impl_->code) {
    throw std::invalid_argument("bad pattern at offset " + std::to_string(offset) + ": " + pcre2_message(error));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter

  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < name_count; ++i) {
    const PCRE2_UCHAR* entry = table + i * entry_size;
    // A table entry is the group number in two bytes, high byte first, then the zero-terminated
    // name. Bytes 1 and 4 give 1 * 256 + 4 = 260.
    size_t number = (static_cast<size_t>(entry[0]) << 8) | entry[1];
    impl_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::string_view> Regex::Match::group(size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  return groups_[index];
}

// An unknown name gives nullopt, just like a known group that took no part; callers cannot tell
// the two apart.
std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  for (const auto& [n, index] : names_) {
    if (n == name) return group(index);
  }
  return std::nullopt;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  // A start equal to the size is allowed, because an empty match can still be found at the very
  // end.
  if (start > subject.size()) return std::nullopt;
  MatchData md(impl_->code);
  std::optional<LinearLimit> limit;
  if (impl_->linear_limit) limit.emplace(subject.size() - start);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.data,
                       limit ? limit->context : nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // These codes are negative too, so they must be picked out before the general error check below.
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    throw RegexLimitError("regular expression failed: " + pcre2_message(rc));
  }
  if (rc < 0) throw std::runtime_error("regular expression failed: " + pcre2_message(rc));
  uint32_t pairs = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  Match m;
  uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // rc is the highest group that matched, plus one. For (a)|(b)|(c) on "b" rc is 3: group 1 is
  // PCRE2_UNSET and group 3 lies past rc. Both become nullopt, so group_count() is the same for
  // every match of a pattern.
  for (uint32_t i = 0; i <= captures && i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET || (i != 0 && i >= static_cast<uint32_t>(rc))) {
      m.groups_.push_back(std::nullopt);
    } else {
      m.groups_.push_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  m.names_ = impl_->names;
  m.begin_ = ov[0];
  m.end_ = ov[1];
  return m;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    size_t next = m->end();
    // Without this step the next search would find the same empty match for ever. For a two-byte
    // character at 0, next becomes 1, that byte has the form 10xxxxxx, and next moves on to 2.
    if (m->end() == m->start()) {
      // An empty match: step over one whole UTF-8 character.
      next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

size_t Regex::count(std::string_view subject) const { return find_all(subject).size(); }

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t pos = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(pos, m.start() - pos));
    // Expand $n, ${n} and ${name}; a group that took no part gives nothing.
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size()) {
        out.push_back(c);
        continue;
      }
      char d = replacement[i + 1];
      if (d == '$') {
        out.push_back('$');
        ++i;
      } else if (d >= '0' && d <= '9') {
        out.append(m.group(static_cast<size_t>(d - '0')).value_or(""));
        ++i;
      } else if (d == '{') {
        // Without a closing brace only the "$" is written here; the loop then copies "{" and the
        // rest as plain text.
        size_t close = replacement.find('}', i + 2);
        if (close == std::string_view::npos) {
          out.push_back(c);
          continue;
        }
        std::string_view ref = replacement.substr(i + 2, close - i - 2);
        // Empty braces do not count as numeric, so std::stoul never gets an empty string.
        bool numeric = !ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos;
        out.append((numeric ? m.group(std::stoul(std::string(ref))) : m.group(ref)).value_or(""));
        i = close;
      } else {
        out.push_back(c);
      }
    }
    pos = m.end();
  }
  out.append(subject.substr(pos));
  return out;
}

}  // namespace tunecrate
