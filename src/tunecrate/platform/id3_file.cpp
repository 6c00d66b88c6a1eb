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
  if (id == "TXXX") {
    // A user text: its description names it ("REPLAYGAIN_TRACK_GAIN").
    V23<TagLib::ID3v2::UserTextIdentificationFrame> f(utf8(p.desc.value_or("")), TagLib::StringList(), enc);
    if (const auto* t = text_of(p)) f.setText(utf8(*t));
    return f.render();
  }
  if (id.size() == 4 && id[0] == 'T') {
    V23<TagLib::ID3v2::TextIdentificationFrame> f(ByteVector(id.c_str()), enc);
    if (const auto* t = text_of(p)) f.setText(utf8(*t));
    return f.render();
  }
  throw std::invalid_argument("cannot write the ID3 frame '" + id + "'");
}

// The ID3v2 header's size field: 28 bits, seven to a byte.
size_t syncsafe_size(const ByteVector& bytes) {
  size_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7f);
  return size;
}

size_t big_endian_size(const ByteVector& bytes, unsigned int at) {
  size_t size = 0;
  for (unsigned int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
  return size;
}

// The frames of a tag body as rendered frames (header and data), up to the
// padding. Throws when a frame runs past the body.
std::vector<ByteVector> split_frames(const ByteVector& body, const std::string& path) {
  std::vector<ByteVector> frames;
  constexpr unsigned int kHeader = 10;
  for (unsigned int at = 0; at + kHeader <= body.size() && body[at] != '\0';) {
    const size_t size = big_endian_size(body, at + 4);
    if (size > body.size() - at - kHeader) throw std::runtime_error("the ID3 tag of '" + path + "' is damaged");
    frames.push_back(body.mid(at, kHeader + static_cast<unsigned int>(size)));
    at += kHeader + static_cast<unsigned int>(size);
  }
  return frames;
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

void set_user_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts) {
  std::vector<ByteVector> added;
  std::vector<ByteVector> replaced;  // the start of a frame of the same description
  for (const auto& [description, value] : texts) {
    FrameParams params;
    params.desc = description;
    params.text = value;
    added.push_back(render_frame("TXXX", params));
    // The frame header, the encoding byte, the byte-order mark, the
    // description in UTF-16 and its terminator.
    replaced.push_back(added.back().mid(0, 4) + added.back().mid(10, 1 + 2 + 2 * utf8(description).size() + 2));
  }
  files::edit_copy(path, [&](const std::string& copy) {
    TagLib::MPEG::File file(copy.c_str(), false);
    if (!file.isOpen() || file.readOnly()) throw std::runtime_error("cannot open '" + copy + "' for writing");
    file.seek(0);
    const ByteVector header = file.readBlock(10);
    // The tag written by write_tag: version 2.3, no flags.
    if (header.size() != 10 || !header.startsWith("ID3") || header[3] != 3 || header[5] != 0)
      throw std::runtime_error("'" + path + "' holds no ID3v2.3 tag to add to");
    const size_t size = syncsafe_size(header.mid(6, 4));
    const ByteVector body = file.readBlock(size);
    if (body.size() != size) throw std::runtime_error("the ID3 tag of '" + path + "' is cut short");
    ByteVector frames;
    for (const auto& frame : split_frames(body, path)) {
      const bool same = std::any_of(replaced.begin(), replaced.end(), [&frame](const ByteVector& start) {
        return frame.mid(0, 4) == start.mid(0, 4) && frame.mid(10, start.size() - 4) == start.mid(4);
      });
      if (!same) frames.append(frame);
    }
    for (const auto& frame : added) frames.append(frame);
    frames.append(ByteVector(static_cast<unsigned int>(kTagPadding), '\0'));
    if (frames.size() > kMaxTagSize) throw std::runtime_error("the ID3 tag is too large to write");
    ByteVector tag = header.mid(0, 6);
    tag.append(TagLib::ID3v2::SynchData::fromUInt(frames.size()));
    tag.append(frames);
    file.insert(tag, 0, 10 + size);
  });
}

}  // namespace tunecrate::id3
