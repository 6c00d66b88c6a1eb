#include "tunecrate/platform/id3_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::id3 {
namespace {

// The tag size field holds 28 bits.
constexpr size_t kMaxTagSize = (1u << 28) - 1;
// A file may carry several stale tags in a row; strip at most this many
// rounds before writing ours.
constexpr int kMaxStripRounds = 4;
constexpr char kUnknownLanguage[] = "XXX";

using TagLib::ByteVector;
using TagLib::String;

// A TagLib frame whose header says version 2.3, so that rendering it writes
// a 2.3 frame header and turns UTF-8 texts into UTF-16 (the encodings 2.3
// knows). The header is only reachable from a subclass.
template <class F>
class V23 : public F {
 public:
  template <class... Args>
  explicit V23(Args&&... args) : F(std::forward<Args>(args)...) {
    this->header()->setVersion(3);
  }
};

String utf8(const std::string& text) { return String(text, String::UTF8); }

ByteVector bytes_of(const std::string& s) { return ByteVector(s.data(), static_cast<unsigned int>(s.size())); }

const std::string* text_of(const FrameParams& p) {
  if (!p.text) return nullptr;
  return std::get_if<std::string>(&*p.text);
}

ByteVector render_frame(const std::string& id, const FrameParams& p) {
  // Every frame is made with UTF-8 texts; version 2.3 renders them as UTF-16
  // whatever encoding the parameters name.
  const auto enc = String::UTF8;
  if (id == "APIC") {
    V23<TagLib::ID3v2::AttachedPictureFrame> f;
    f.setTextEncoding(enc);
    if (p.mime) f.setMimeType(utf8(*p.mime));
    if (p.type) f.setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(*p.type));
    // The whole description, however long: version 2.3's 64-character
    // advice is not a limit of the format.
    if (p.desc) f.setDescription(utf8(*p.desc));
    if (p.data) f.setPicture(bytes_of(*p.data));
    return f.render();
  }
  if (id == "COMM") {
    V23<TagLib::ID3v2::CommentsFrame> f(enc);
    if (p.lang) f.setLanguage(bytes_of(fit_language(*p.lang)));
    if (const auto* t = text_of(p)) f.setText(utf8(*t));
    return f.render();
  }
  if (id == "USLT") {
    V23<TagLib::ID3v2::UnsynchronizedLyricsFrame> f(enc);
    if (p.lang) f.setLanguage(bytes_of(fit_language(*p.lang)));
    if (const auto* t = text_of(p)) f.setText(utf8(*t));
    return f.render();
  }
  if (id == "SYLT") {
    V23<TagLib::ID3v2::SynchronizedLyricsFrame> f(enc);
    f.setLanguage(bytes_of(p.lang ? fit_language(*p.lang) : kUnknownLanguage));
    f.setTimestampFormat(TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds);
    f.setType(TagLib::ID3v2::SynchronizedLyricsFrame::Lyrics);
    TagLib::ID3v2::SynchronizedLyricsFrame::SynchedTextList list;
    if (p.text) {
      if (const auto* lines = std::get_if<SyltLines>(&*p.text)) {
        for (const auto& [text, ms] : *lines) {
          // The field holds 32 unsigned bits: about 49 days of milliseconds.
          auto time = static_cast<unsigned int>(std::clamp<long long>(ms, 0, UINT_MAX));
          list.append(TagLib::ID3v2::SynchronizedLyricsFrame::SynchedText(time, utf8(text)));
        }
      }
    }
    f.setSynchedText(list);
    return f.render();
  }
  if (id.size() == 4 && id[0] == 'T' && id != "TXXX") {
    V23<TagLib::ID3v2::TextIdentificationFrame> f(ByteVector(id.c_str()), enc);
    if (const auto* t = text_of(p)) f.setText(utf8(*t));
    return f.render();
  }
  throw std::invalid_argument("cannot write the ID3 frame '" + id + "'");
}

}  // namespace

std::string fit_language(const std::string& code) {
  // The field holds an ISO 639-2 code: three letters, lower case.
  //  - Three ASCII letters are taken as they are, lower-cased.
  //  - One or two ASCII letters (an ISO 639-1 code, or the store country
  //    code that iTunes gives as a song's language) are kept, lower-cased,
  //    and padded with NUL bytes to three: readers drop the padding and see
  //    the code itself; mapping a country to a language would be a guess.
  //  - Anything else (empty, longer, digits, "en-US", non-ASCII) says
  //    nothing we can fit: "XXX", ID3's mark for an unknown language.
  const bool letters =
      !code.empty() && code.size() <= 3 && std::all_of(code.begin(), code.end(), text::is_ascii_letter);
  if (!letters) return kUnknownLanguage;
  std::string out = text::to_ascii_lower(code);
  out.resize(3, '\0');
  return out;
}

std::string render_tag(const Frames& frames) {
  ByteVector body;
  for (const auto& [id, params] : frames) body.append(render_frame(id, params));
  body.append(ByteVector(static_cast<unsigned int>(kTagPadding), '\0'));
  if (body.size() > kMaxTagSize) throw std::runtime_error("the ID3 tag is too large to write");
  ByteVector header("ID3");
  header.append(char(3));  // version 2.3.0
  header.append(char(0));
  header.append(char(0));  // no unsynchronisation, extended header or experimental flag
  header.append(TagLib::ID3v2::SynchData::fromUInt(body.size()));
  header.append(body);
  return std::string(header.data(), header.size());
}

void write_tag(const std::string& path, const Frames& frames) {
  const std::string tag = render_tag(frames);
  files::edit_copy(path, [&](const std::string& copy) {
    for (int round = 0;; ++round) {
      TagLib::MPEG::File file(copy.c_str(), false);
      if (!file.isOpen() || file.readOnly()) throw std::runtime_error("cannot open '" + copy + "' for writing");
      if (file.firstFrameOffset() < 0) throw std::runtime_error("'" + path + "' holds no MPEG audio");
      if (round < kMaxStripRounds && (file.hasID3v2Tag() || file.hasID3v1Tag() || file.hasAPETag())) {
        if (!file.strip(TagLib::MPEG::File::AllTags))
          throw std::runtime_error("cannot remove the tags of '" + path + "'");
        continue;  // look again: a second tag may follow the first
      }
      file.insert(bytes_of(tag), 0, 0);
      break;
    }
  });
}

}  // namespace tunecrate::id3
