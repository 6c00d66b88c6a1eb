#include "tunecrate/platform/tag_reader.hpp"

#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <stdexcept>

namespace tunecrate::tag_reader {
namespace {

std::string first(const TagLib::PropertyMap& properties, const char* key) {
  const auto it = properties.find(key);
  if (it == properties.end() || it->second.isEmpty()) return {};
  return it->second.front().to8Bit(true);
}

// The common fields of TagLib's property map, the audio's length.
FileTag common_fields(const TagLib::File& file) {
  FileTag tag;
  const TagLib::PropertyMap properties = file.properties();
  tag.title = first(properties, "TITLE");
  if (const auto it = properties.find("ARTIST"); it != properties.end()) {
    for (const auto& artist : it->second) {
      if (!artist.isEmpty()) tag.artists.push_back(artist.to8Bit(true));
    }
  }
  tag.album = first(properties, "ALBUM");
  tag.date = first(properties, "DATE");
  tag.track = first(properties, "TRACKNUMBER");
  tag.isrc = first(properties, "ISRC");
  tag.genre = first(properties, "GENRE");
  tag.lyrics = !first(properties, "LYRICS").empty();
  if (const TagLib::AudioProperties* audio = file.audioProperties()) tag.length_ms = audio->lengthInMilliseconds();
  return tag;
}

[[noreturn]] void unreadable(const std::string& path, AudioFormat format) {
  throw std::runtime_error("cannot read '" + path + "' as " + std::string(facts_of(format).display_name) +
                           " audio: give the file the extension of its format (.mp3, .m4a, .opus), or leave it out");
}

}  // namespace

FileTag read_tag(const std::string& path, AudioFormat format) {
  switch (format) {
    case AudioFormat::Mp3: {
      TagLib::MPEG::File file(path.c_str(), true, TagLib::AudioProperties::Average);
      // TagLib takes any bytes for MPEG until it finds no frame in them.
      if (!file.isOpen() || !file.isValid() || !file.audioProperties() ||
          file.audioProperties()->lengthInMilliseconds() <= 0) {
        unreadable(path, format);
      }
      FileTag tag = common_fields(file);
      if (file.hasID3v2Tag()) tag.cover = !file.ID3v2Tag()->frameListMap()["APIC"].isEmpty();
      return tag;
    }
    case AudioFormat::M4a: {
      TagLib::MP4::File file(path.c_str(), true, TagLib::AudioProperties::Average);
      if (!file.isOpen() || !file.isValid()) unreadable(path, format);
      FileTag tag = common_fields(file);
      if (file.tag()) tag.cover = file.tag()->contains("covr");
      return tag;
    }
    case AudioFormat::Opus: {
      TagLib::Ogg::Opus::File file(path.c_str(), true, TagLib::AudioProperties::Average);
      if (!file.isOpen() || !file.isValid()) unreadable(path, format);
      FileTag tag = common_fields(file);
      if (file.tag()) tag.cover = !file.tag()->pictureList().isEmpty();
      return tag;
    }
  }
  unreadable(path, format);
}

}  // namespace tunecrate::tag_reader
