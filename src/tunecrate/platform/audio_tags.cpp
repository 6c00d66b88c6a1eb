#include "tunecrate/platform/audio_tags.hpp"

#include <taglib/flacpicture.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/opusfile.h>
#include <taglib/xiphcomment.h>

#include <stdexcept>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::audio_tags {
namespace {

// The picture type of a front cover (ID3's and FLAC's numbering).
constexpr int kFrontCover = 3;

TagLib::String utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

TagLib::MP4::CoverArt::Format mp4_cover_format(const std::string& mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return TagLib::MP4::CoverArt::JPEG;
  if (mime == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  if (mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  return TagLib::MP4::CoverArt::Unknown;
}

TagLib::ByteVector bytes_of(const std::string& data) {
  return TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size()));
}

constexpr char kItunesFreeForm[] = "----:com.apple.iTunes:";

// Opens the MP4 file at `copy` (the copy of `path`) for writing its tag.
template <class Edit>
void edit_mp4(const std::string& path, const std::string& copy, Edit edit) {
  TagLib::MP4::File file(copy.c_str(), false);
  if (!file.isOpen() || !file.isValid()) throw std::runtime_error("'" + path + "' is no MP4 file TagLib can read");
  TagLib::MP4::Tag* mp4 = file.tag();
  if (!mp4 || file.readOnly()) throw std::runtime_error("cannot open '" + path + "' for writing");
  edit(*mp4);
  if (!file.save()) throw std::runtime_error("cannot write the tag of '" + path + "'");
}

template <class Edit>
void edit_opus(const std::string& path, const std::string& copy, Edit edit) {
  TagLib::Ogg::Opus::File file(copy.c_str(), false);
  if (!file.isOpen() || !file.isValid()) throw std::runtime_error("'" + path + "' is no Ogg Opus file TagLib can read");
  TagLib::Ogg::XiphComment* comments = file.tag();
  if (!comments || file.readOnly()) throw std::runtime_error("cannot open '" + path + "' for writing");
  edit(*comments);
  if (!file.save()) throw std::runtime_error("cannot write the tag of '" + path + "'");
}

void set_free_form(TagLib::MP4::Tag& mp4, const std::string& name, const std::string& value) {
  if (!value.empty()) mp4.setItem(kItunesFreeForm + name, TagLib::MP4::Item(TagLib::StringList(utf8(value))));
}

}  // namespace

void set_mp4_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts) {
  files::edit_copy(path, [&](const std::string& copy) {
    edit_mp4(path, copy, [&](TagLib::MP4::Tag& mp4) {
      for (const auto& [name, value] : texts) set_free_form(mp4, name, value);
    });
  });
}

void set_opus_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts) {
  files::edit_copy(path, [&](const std::string& copy) {
    edit_opus(path, copy, [&](TagLib::Ogg::XiphComment& comments) {
      for (const auto& [name, value] : texts) comments.addField(name, utf8(value), true);
    });
  });
}

void write_mp4(const std::string& path, const AudioTag& tag) {
  files::edit_copy(path, [&](const std::string& copy) {
    edit_mp4(path, copy, [&](TagLib::MP4::Tag& tag_atoms) {
      TagLib::MP4::Tag* mp4 = &tag_atoms;
      const TagLib::MP4::ItemMap held = mp4->itemMap();  // a copy: the items go one by one
      for (const auto& item : held) mp4->removeItem(item.first);
      auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) mp4->setItem(key, TagLib::MP4::Item(TagLib::StringList(utf8(value))));
      };
      // The atom names are Latin-1: "\251" is the copyright sign of "©nam".
      text("\251nam", tag.title);
      text("\251ART", text::join(tag.artists, ", "));
      text("aART", tag.album_artist);
      text("\251alb", tag.album);
      text("\251day", tag.date);
      if (tag.track > 0) mp4->setItem("trkn", TagLib::MP4::Item(tag.track, tag.track_count));
      text("cprt", tag.copyright);
      text("\251gen", tag.genre);
      text("\251wrt", text::join(tag.composers, ", "));
      text("\251lyr", tag.lyrics);
      text("\251cmt", tag.comment);
      text("----:com.apple.iTunes:ISRC", tag.isrc);
      text("----:com.apple.iTunes:LANGUAGE", tag.language);
      if (tag.cover) {
        TagLib::MP4::CoverArtList covers;
        covers.append(TagLib::MP4::CoverArt(mp4_cover_format(tag.cover->mime), bytes_of(tag.cover->data)));
        mp4->setItem("covr", TagLib::MP4::Item(covers));
      }
      for (const auto& [name, value] : tag.extra) set_free_form(*mp4, name, value);
    });
  });
}

void write_opus(const std::string& path, const AudioTag& tag) {
  files::edit_copy(path, [&](const std::string& copy) {
    edit_opus(path, copy, [&](TagLib::Ogg::XiphComment& held) {
      TagLib::Ogg::XiphComment* comments = &held;
      comments->removeAllFields();
      comments->removeAllPictures();
      auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) comments->addField(key, utf8(value), false);
      };
      add("TITLE", tag.title);
      for (const auto& artist : tag.artists) add("ARTIST", artist);
      add("ALBUMARTIST", tag.album_artist);
      add("ALBUM", tag.album);
      add("DATE", tag.date);
      if (tag.track > 0) add("TRACKNUMBER", std::to_string(tag.track));
      if (tag.track > 0 && tag.track_count > 0) add("TRACKTOTAL", std::to_string(tag.track_count));
      add("COPYRIGHT", tag.copyright);
      add("GENRE", tag.genre);
      for (const auto& composer : tag.composers) add("COMPOSER", composer);
      add("ISRC", tag.isrc);
      add("LANGUAGE", tag.language);
      add("LYRICS", tag.lyrics);
      add("COMMENT", tag.comment);
      if (tag.cover) {
        auto* picture = new TagLib::FLAC::Picture;  // the comment block owns it
        picture->setType(static_cast<TagLib::FLAC::Picture::Type>(kFrontCover));
        picture->setMimeType(utf8(tag.cover->mime));
        picture->setDescription(utf8(tag.cover->description));
        picture->setData(bytes_of(tag.cover->data));
        comments->addPicture(picture);
      }
      for (const auto& [name, value] : tag.extra) add(name.c_str(), value);
    });
  });
}

}  // namespace tunecrate::audio_tags
