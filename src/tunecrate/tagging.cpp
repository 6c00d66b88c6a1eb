#include "tunecrate/tagging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/partial_files.hpp"
#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate {
namespace {

// ID3's picture type of a front cover.
constexpr int kFrontCover = 3;
// The encoding every frame is built with (UTF-8; saved as UTF-16 in 2.3).
constexpr int kUtf8 = 3;

bool is_empty_value(const std::string& key, const TagValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->empty() || (key == "TLEN" && *text == "0");
  if (const auto* lines = std::get_if<SyltLines>(&value)) return lines->empty();
  return std::get<PicturePtr>(value) == nullptr;
}

const std::string& text_value(const TagValue& value) {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : empty;
}

const std::vector<TagValue>* values_of(const MergedTags& tags, const std::string& key) {
  for (const auto& [k, values] : tags) {
    if (k == key) return &values;
  }
  return nullptr;
}

std::string display_tags(const MergedTags& tags) {
  std::string out;
  for (const auto& [key, values] : tags) {
    if (!out.empty()) out += '\n';
    out += key + ": [";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + display_value(values[i]);
    out += "]";
  }
  return out;
}

// A finished file may replace a file at `target` (or a link, which the
// move replaces), never a folder, which the move would fail on. Throws
// std::runtime_error.
void check_place(const std::filesystem::path& target) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) return;
  throw std::runtime_error("cannot put '" + target.filename().string() +
                           "' in place: a folder of that name is there (move or rename it, and run again)");
}

// The first text of `key`; empty when there is none.
std::string first_text(const MergedTags& tags, const std::string& key) {
  const auto* values = values_of(tags, key);
  return values ? text_value(values->front()) : std::string();
}

void write_id3(const std::string& path, const TagContent& content) {
  std::string title, artist;
  id3::Frames frames = make_frames(content.tags, title, artist);
  if (content.loudness) {
    for (auto& [description, value] : loudness_texts(AudioFormat::Mp3, GainScope::Track, *content.loudness)) {
      id3::FrameParams params;
      params.encoding = kUtf8;
      params.desc = std::move(description);
      params.text = std::move(value);
      frames.emplace_back("TXXX", std::move(params));
    }
  }
  id3::write_tag(path, frames);
}

// "n" or "n/count" of "TRCK" as numbers; zero for what is not there.
std::pair<int, int> track_numbers(const std::string& text) {
  const size_t slash = text.find('/');
  auto number = [](std::string_view digits) { return static_cast<int>(text::parse_digits(digits).value_or(0)); };
  if (slash == std::string::npos) return {number(text), 0};
  return {number(std::string_view(text).substr(0, slash)), number(std::string_view(text).substr(slash + 1))};
}

// The merged values as the fields of an M4A or Opus tag.
audio_tags::AudioTag plain_tag(const TagContent& content) {
  const MergedTags& tags = content.tags;
  audio_tags::AudioTag tag;
  tag.title = first_text(tags, "TIT2");
  tag.artists = content.artists;
  tag.album = first_text(tags, "TALB");
  // "TYER" is the year, "TDAT" the day and month ("1705").
  tag.date = first_text(tags, "TYER");
  const std::string day_month = first_text(tags, "TDAT");
  if (!tag.date.empty() && day_month.size() == 4) {
    tag.date += "-" + day_month.substr(2, 2) + "-" + day_month.substr(0, 2);
  }
  std::tie(tag.track, tag.track_count) = track_numbers(first_text(tags, "TRCK"));
  tag.copyright = first_text(tags, "TCOP");
  tag.genre = first_text(tags, "TCON");
  tag.composers = content.composers;
  tag.isrc = first_text(tags, "TSRC");
  tag.language = first_text(tags, "TLAN");
  tag.lyrics = content.lyrics.value_or("");
  if (const auto* comments = values_of(tags, "COMM")) {
    for (size_t i = 0; i < comments->size(); ++i) tag.comment += (i ? "\n\n" : "") + text_value((*comments)[i]);
  }
  if (const auto* pictures = values_of(tags, "APIC")) {
    id3::FrameParams cover = cover_params(*pictures);
    if (cover.data) {
      // ID3's habit "image/jpg" is no MIME type that other tags know.
      std::string mime = cover.mime.value_or("image/jpeg");
      if (mime == "image/jpg") mime = "image/jpeg";
      tag.cover = audio_tags::Cover{mime, cover.desc.value_or(""), std::move(*cover.data)};
    }
  }
  return tag;
}

// plain_tag with the loudness texts of `format`.
audio_tags::AudioTag plain_tag(const TagContent& content, AudioFormat format) {
  audio_tags::AudioTag tag = plain_tag(content);
  if (content.loudness) tag.extra = loudness_texts(format, GainScope::Track, *content.loudness);
  return tag;
}

void write_m4a(const std::string& path, const TagContent& content) {
  audio_tags::write_mp4(path, plain_tag(content, AudioFormat::M4a));
}
void write_opus(const std::string& path, const TagContent& content) {
  audio_tags::write_opus(path, plain_tag(content, AudioFormat::Opus));
}

// The first non-empty list that `list_of` reads from the records of
// `results` in merge order.
std::vector<std::string> first_list(const Results& results,
                                    std::vector<std::string> (*list_of)(const Song& song)) {
  for (const auto& provider : tag_merge_order()) {
    if (!results.contains(provider)) continue;
    const auto& songs = results.at(provider);
    if (songs.empty() || !songs.front() || songs.front()->empty()) continue;
    std::vector<std::string> list = list_of(*songs.front());
    if (!text::join(list, ", ").empty()) return list;
  }
  return {};
}

}  // namespace

TagWriter tag_writer(AudioFormat format) {
  switch (format) {
    case AudioFormat::Mp3: return write_id3;
    case AudioFormat::M4a: return write_m4a;
    case AudioFormat::Opus: return write_opus;
  }
  return write_id3;  // not reached: every format has its case
}

std::vector<std::pair<std::string, std::string>> loudness_texts(AudioFormat format, GainScope scope,
                                                                const loudness::Loudness& loudness) {
  const std::string which = scope == GainScope::Track ? "TRACK" : "ALBUM";
  switch (format) {
    case AudioFormat::Mp3:
    case AudioFormat::M4a: {
      std::vector<std::pair<std::string, std::string>> texts{
          {"REPLAYGAIN_" + which + "_GAIN", loudness::gain_text(loudness::replaygain_gain(loudness))},
          {"REPLAYGAIN_" + which + "_PEAK", loudness::peak_text(loudness.true_peak)}};
      // The iTunes free-form names are lower case by custom.
      if (format == AudioFormat::M4a) {
        for (auto& text : texts) text.first = text::to_ascii_lower(text.first);
      }
      return texts;
    }
    case AudioFormat::Opus: return {{"R128_" + which + "_GAIN", std::to_string(loudness::r128_gain(loudness))}};
  }
  return {};  // not reached: every format has its case
}

void write_album_loudness(const std::vector<std::filesystem::path>& files,
                          const std::vector<loudness::Loudness>& tracks, AudioFormat format,
                          const loudness::Meter& meter) {
  loudness::Loudness album = loudness::measure(files, meter);
  for (const auto& track : tracks) album.true_peak = std::max(album.true_peak, track.true_peak);
  const auto texts = loudness_texts(format, GainScope::Album, album);
  for (const auto& file : files) {
    try {
      switch (format) {
        case AudioFormat::Mp3: id3::set_user_texts(file.string(), texts); break;
        case AudioFormat::M4a: audio_tags::set_mp4_texts(file.string(), texts); break;
        case AudioFormat::Opus: audio_tags::set_opus_texts(file.string(), texts); break;
      }
    } catch (const std::exception& e) {
      log::get("tunecrate")->warn("The album's loudness could not be written into '{}': {}", file.string(), e.what());
    }
  }
}

MergedTags merge_dicts(const std::vector<TagsList>& maps) {
  MergedTags merged;
  for (const auto& map : maps) {
    for (const auto& [key, value] : map) {
      if (is_empty_value(key, value)) continue;
      auto it =
          std::find_if(merged.begin(), merged.end(), [&key = key](const auto& entry) { return entry.first == key; });
      if (it == merged.end()) it = merged.insert(merged.end(), {key, {}});
      it->second.push_back(value);
    }
  }
  return merged;
}

std::string get_image_mimetype(const std::optional<std::string>& content_type, const std::string& url) {
  if (content_type && content_type->size() > 6 && content_type->starts_with("image/")) return *content_type;
  const auto dot = url.rfind('.');
  std::string extension = dot == std::string::npos ? url : url.substr(dot + 1);
  for (size_t pos = 0; (pos = extension.find("jpg", pos)) != std::string::npos; pos += 4)
    extension.replace(pos, 3, "jpeg");
  if (extension != "jpeg" && extension != "png" && extension != "gif" && extension != "webp") extension = "jpeg";
  return "image/" + extension;
}

id3::FrameParams cover_params(const std::vector<TagValue>& values) {
  id3::FrameParams params;
  params.encoding = kUtf8;
  std::vector<PicturePtr> candidates;
  for (const auto& value : values) {
    if (const auto* picture = std::get_if<PicturePtr>(&value); picture && *picture) candidates.push_back(*picture);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PicturePtr& a, const PicturePtr& b) { return a->size() > b->size(); });
  for (const auto& picture : candidates) {
    const auto& bytes = picture->download();
    if (!bytes) continue;  // an HTTP error status: a guessed size that does not exist
    params.type = kFrontCover;
    params.desc = picture->url();
    if (auto jpeg = image::shrink_to_jpeg(*bytes, kMaxCoverSize, kMaxCoverSize)) {
      params.mime = "image/jpg";
      params.data = std::move(*jpeg);
    } else {
      // Not an image libvips reads, or one JPEG cannot hold as it is (alpha,
      // 16-bit): the bytes as served are better than a converted picture.
      params.mime = get_image_mimetype(picture->content_type(), picture->url());
      params.data = *bytes;
    }
    break;
  }
  return params;
}

id3::Frames make_frames(const MergedTags& tags, std::string& title, std::string& artist) {
  id3::Frames frames;
  const auto* languages = values_of(tags, "TLAN");
  for (const auto& [key, values] : tags) {
    id3::FrameParams params;
    params.encoding = kUtf8;
    if (key == "APIC") {
      params = cover_params(values);
    } else if (key == "COMM") {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) joined += (i ? "\n\n" : "") + text_value(values[i]);
      params.text = joined;
      params.lang = "eng";
    } else if (key == "SYLT") {
      if (const auto* lines = std::get_if<SyltLines>(&values.front())) params.text = *lines;
    } else {
      params.text = text_value(values.front());
    }
    if (key == "TIT2") title = text_value(values.front());
    if (key == "TPE1") artist = text_value(values.front());
    if (key == "USLT") params.lang = languages ? text_value(languages->front()) : "eng";
    frames.emplace_back(key, std::move(params));
  }
  return frames;
}

namespace {

// The value of `key` in `map`, or null.
const TagValue* value_of(const TagsList& map, std::string_view key) {
  for (const auto& [k, value] : map) {
    if (k == key) return &value;
  }
  return nullptr;
}

// tag_maps with each map's provider key. A lyrics source's records give
// lyrics only: its plain lyrics at its place, its timed lines ahead of
// every other provider's.
std::vector<std::pair<std::string, TagsList>> keyed_maps(const Results& results) {
  std::vector<std::pair<std::string, TagsList>> maps;
  for (const auto& provider : lyrics_order()) {
    if (!results.contains(provider) || results.at(provider).size() < 2 || !results.at(provider)[1]) continue;
    const TagsList lyrics = lyrics_id3(results.at(provider)[1]->lyrics());
    if (const TagValue* synced = value_of(lyrics, "SYLT")) maps.push_back({provider, {{"SYLT", *synced}}});
  }
  for (const auto& provider : tag_merge_order()) {
    if (!results.contains(provider)) continue;
    const auto& list = results.at(provider);
    if (list.empty() || !list.front()) continue;
    if (find_provider(provider)->lyrics_search) {
      const TagsList lyrics = lyrics_id3(list.front()->lyrics());
      if (const TagValue* plain = value_of(lyrics, "USLT")) maps.push_back({provider, {{"USLT", *plain}}});
    } else {
      maps.push_back({provider, to_id3(*list.front())});
    }
  }
  return maps;
}

}  // namespace

std::vector<TagsList> tag_maps(const Results& results) {
  std::vector<TagsList> maps;
  for (auto& [provider, map] : keyed_maps(results)) maps.push_back(std::move(map));
  return maps;
}

std::string lyrics_provider(const Results& results) {
  const auto maps = keyed_maps(results);
  for (const char* key : {"SYLT", "USLT"}) {
    for (const auto& [provider, map] : maps) {
      const TagValue* value = value_of(map, key);
      if (value && !is_empty_value(key, *value)) return provider;
    }
  }
  return {};
}

std::string lrc_filename(const std::string& final_name) {
  const auto slash = final_name.rfind('/');
  const auto dot = final_name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return final_name + ".lrc";
  return final_name.substr(0, dot) + ".lrc";
}

std::optional<std::string> lyrics_file_text(const std::vector<TagsList>& maps) {
  for (const auto& map : maps) {
    const TagValue* synced = value_of(map, "SYLT");
    if (synced && !is_empty_value("SYLT", *synced)) {
      if (const TagValue* lines = value_of(map, "USLT")) return text_value(*lines);
      // Timed lines alone (a lyrics source's): their LRC lines.
      std::string text;
      const auto& timed = std::get<SyltLines>(*synced);
      for (size_t i = 0; i < timed.size(); ++i)
        text += (i ? "\n" : "") + lrc_line(timed[i].first, static_cast<double>(timed[i].second) / 1000.0);
      return text;
    }
  }
  for (const auto& map : maps) {
    const TagValue* text = value_of(map, "USLT");
    if (text && !is_empty_value("USLT", *text)) return text_value(*text);
  }
  return std::nullopt;
}

std::optional<std::string> tag_lyrics_text(const std::vector<TagsList>& maps, LyricsInTag which) {
  if (which == LyricsInTag::Synced) return lyrics_file_text(maps);
  for (const auto& map : maps) {
    // A record with timed lyrics has their LRC text in "USLT" too.
    const TagValue* plain = nullptr;
    for (const auto& [key, value] : map) {
      if (is_empty_value(key, value)) continue;
      if (key == "USLT") plain = &value;
      if (key != "SYLT") continue;
      std::string lines;
      for (const auto& [line, ms] : std::get<SyltLines>(value)) lines += (lines.empty() ? "" : "\n") + line;
      return lines;
    }
    if (plain) return text_value(*plain);
  }
  return std::nullopt;
}

TagContent tag_content(const Results& results, const std::vector<TagsList>& maps, AudioFormat format,
                       LyricsInTag lyrics_in_tag) {
  return TagContent{merge_dicts(maps), first_list(results, [](const Song& song) { return song.artists(); }),
                    first_list(results,
                               [](const Song& song) { return song.composers().value_or(std::vector<std::string>{}); }),
                    format == AudioFormat::Mp3 ? std::nullopt : tag_lyrics_text(maps, lyrics_in_tag),
                    std::nullopt};
}

FinishedFiles finish_song(Results& results, const std::string& filename, const SongPtr& downloader_song,
                          const SongFolders& folders, AudioFormat format, LyricsInTag lyrics_in_tag,
                          const std::optional<loudness::Loudness>& loudness) {
  auto logger = log::get("tunecrate");
  const std::string made = (folders.work / filename).string();
  // Until it moves into place the MP3 is unfinished work: a song that fails
  // here (a song page or a cover that cannot be fetched, say) or a run
  // interrupted here leaves no untagged file behind.
  partial_files::Unfinished untagged(made);
  results[provider_key::kYoutubeDl] = SongList{downloader_song};

  const std::vector<TagsList> maps = tag_maps(results);
  TagContent content = tag_content(results, maps, format, lyrics_in_tag);
  content.loudness = loudness;
  const MergedTags& tags = content.tags;
  logger->debug("ID3 tags:\n{}", display_tags(tags));

  tag_writer(format)(made, content);

  const std::string title = first_text(tags, "TIT2"), artist = first_text(tags, "TPE1");
  std::string final_name = filename;
  if (!artist.empty() && !title.empty()) {
    final_name = files::sanitize_filename(artist + " - " + title + "." + std::string(facts_of(format).extension),
                                          folders.portable_names);
  } else if (folders.portable_names) {
    // The downloaded name is yt-dlp's: made portable the same way.
    final_name = files::make_portable(filename);
  }
  // Both files are finished in the work folder before either moves: no
  // other song writes there, and the destination sees only whole files.
  const auto lyrics = lyrics_file_text(maps);
  const std::string lrc_name = lrc_filename(final_name);
  if (lyrics) files::write_file_atomic((folders.work / lrc_name).string(), *lyrics + "\n");

  // An earlier song of this run has files under this name: they stay.
  if (folders.take_name) {
    if (auto earlier = folders.take_name(final_name)) {
      logger->info("'{}' is there already, from '{}' in this run: not replaced", final_name, earlier->text);
      FinishedFiles repeat("");
      repeat.repeat_of = std::move(*earlier);
      return repeat;
    }
  }
  // Both places are checked before either file moves, so that the two go
  // into place together or not at all.
  check_place(folders.destination / final_name);
  if (lyrics) check_place(folders.destination / lrc_name);
  files::move_replace(made, (folders.destination / final_name).string());
  untagged.keep();
  logger->info("Final filename: {}", final_name);
  FinishedFiles finished(final_name);
  if (lyrics) {
    // The MP3 is in place: the song is done whatever becomes of its lyrics file.
    try {
      files::move_replace((folders.work / lrc_name).string(), (folders.destination / lrc_name).string());
      finished.lrc = lrc_name;
    } catch (const std::exception& e) {
      logger->warn("The lyrics file '{}' could not be put beside the {}: {}", lrc_name,
                   facts_of(format).display_name, e.what());
    }
  }
  return finished;
}

}  // namespace tunecrate
