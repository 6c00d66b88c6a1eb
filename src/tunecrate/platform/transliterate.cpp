#include "tunecrate/platform/transliterate.hpp"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "tunecrate/platform/text.hpp"

namespace tunecrate::translit {
namespace {

// Building the transform from its rules costs tens of milliseconds the first
// time; cloning costs a few microseconds. So one prototype is built per
// process and each thread clones it once. The clone is taken under a mutex
// because ICU documents no thread-safety even for clone().
std::mutex prototype_mutex;

const icu::Transliterator& prototype_locked() {
  static std::unique_ptr<icu::Transliterator> proto = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(kTransform, UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !t) {
      throw std::runtime_error(std::string("cannot create the ICU transliterator: ") + u_errorName(status));
    }
    return t;
  }();
  return *proto;
}

icu::Transliterator& thread_transliterator() {
  thread_local std::unique_ptr<icu::Transliterator> instance = [] {
    std::lock_guard lock(prototype_mutex);
    std::unique_ptr<icu::Transliterator> t(prototype_locked().clone());
    if (!t) throw std::runtime_error("cannot clone the ICU transliterator");
    return t;
  }();
  return *instance;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string to_ascii(std::string_view text) {
  // The transform leaves ASCII unchanged; skipping ICU for it saves two
  // conversions on the common case (most titles and names are ASCII).
  if (is_ascii(text)) return std::string(text);
  // fromUTF8 turns every invalid sequence into U+FFFD.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  thread_transliterator().transliterate(u);
  return to_utf8(u);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return text::to_ascii_lower(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace tunecrate::translit
