#include "tunecrate/outcome.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/service_refusal.hpp"

namespace tunecrate {
namespace {

// The label column of the --dry-run text.
constexpr size_t kLabelWidth = 9;

const std::string* first_text(const MergedTags& tags, std::string_view key) {
  for (const auto& [k, values] : tags) {
    if (k != key || values.empty()) continue;
    return std::get_if<std::string>(&values.front());
  }
  return nullptr;
}

bool has_key(const MergedTags& tags, std::string_view key) {
  return std::any_of(tags.begin(), tags.end(), [&](const auto& entry) { return entry.first == key; });
}

// "tunecrate::youtube_dl::DownloadError" -> "DownloadError".
std::string short_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type.name();
  const size_t colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string line(std::string_view label, std::string_view text) {
  std::string out = "  " + std::string(label);
  out.append(kLabelWidth - std::min(kLabelWidth - 1, label.size()), ' ');
  out += text::escape_control_chars(text);  // one line, whatever a service sent
  out += '\n';
  return out;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string pad(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string video_lines(const SongOutcome& o) {
  std::vector<const VideoChoice*> videos;
  if (o.chosen) videos.push_back(&*o.chosen);
  for (const auto& v : o.next) videos.push_back(&v);
  size_t id_width = 0, length_width = 0;
  for (const auto* v : videos) {
    id_width = std::max(id_width, v->id.size());
    length_width = std::max(length_width, format_length(v->length).size());
  }
  auto describe = [&](const VideoChoice& v) {
    std::string text = pad(v.id, id_width);
    if (o.named_video && &v == &*o.chosen && v.title.empty()) return text + "  named in the song text";
    text += "  " + pad(format_length(v.length), length_width);
    text += "  " + (v.score ? fmt::format("score {:.3f}", *v.score) : std::string("named in the song text"));
    text += "  " + or_dash(v.title);
    if (!v.channel.empty()) text += "  [" + v.channel + "]";
    return text;
  };
  std::string out;
  if (!o.chosen) return out;
  out += line("video", describe(*o.chosen));
  out += line("", o.chosen->url);
  for (const auto& v : o.next) out += line("next", describe(v));
  return out;
}

std::string tag_lines(const TagSummary& t) {
  std::string out;
  out += line("title", or_dash(t.title));
  out += line("artists", or_dash(t.artists));
  out += line("album", or_dash(t.album));
  out += line("year", or_dash(t.year));
  out += line("track", or_dash(t.track));
  out += line("ISRC", or_dash(t.isrc));
  out += line("genre", or_dash(t.genre));
  out += line("length", format_length(t.length_ms / 1000));
  if (t.cover_url.empty()) {
    out += line("cover", "-");
  } else {
    out += line("cover",
                fmt::format("{} px{}  {}", t.cover_size, t.cover_guessed ? " (a guessed size)" : "", t.cover_url));
  }
  std::string lyrics(lyrics_name(t.lyrics));
  if (t.lyrics != LyricsKind::None && !t.lyrics_from.empty()) lyrics += " (from " + t.lyrics_from + ")";
  out += line("lyrics", lyrics);
  return out;
}

// A file's tag as it is beside the tag it would be given, a line per field.
std::string retag_lines(const tag_reader::FileTag& now, const TagSummary& t) {
  std::string now_lyrics = now.lyrics ? "plain" : "none";
  std::string lyrics(lyrics_name(t.lyrics));
  if (t.lyrics != LyricsKind::None && !t.lyrics_from.empty()) lyrics += " (from " + t.lyrics_from + ")";
  std::string cover = "-";
  if (!t.cover_url.empty()) {
    cover = fmt::format("{} px{}  {}", t.cover_size, t.cover_guessed ? " (a guessed size)" : "", t.cover_url);
  }
  const std::vector<std::array<std::string, 3>> rows = {
      {"title", or_dash(now.title), or_dash(t.title)},
      {"artists", or_dash(text::join(now.artists, ", ")), or_dash(t.artists)},
      {"album", or_dash(now.album), or_dash(t.album)},
      {"year", or_dash(now.date.substr(0, 4)), or_dash(t.year)},
      {"track", or_dash(now.track), or_dash(t.track)},
      {"ISRC", or_dash(now.isrc), or_dash(t.isrc)},
      {"genre", or_dash(now.genre), or_dash(t.genre)},
      {"length", format_length(now.length_ms / 1000), format_length(t.length_ms / 1000)},
      {"cover", now.cover ? "in the file" : "-", cover},
      {"lyrics", now_lyrics, lyrics},
  };
  // The column is as wide as its widest text as it is shown (escaped).
  auto shown_width = [](const std::string& text) { return text::escape_control_chars(text).size(); };
  size_t width = 3;
  for (const auto& row : rows) width = std::max(width, shown_width(row[1]));
  std::string out = line("", pad("now", width) + "  would be");
  for (const auto& row : rows) {
    out += line(row[0], row[1] + std::string(width - shown_width(row[1]), ' ') + "  " + row[2]);
  }
  return out;
}

}  // namespace

std::string_view status_name(SongStatus status) {
  switch (status) {
    case SongStatus::Downloaded: return "downloaded";
    case SongStatus::DryRun: return "dry-run";
    case SongStatus::NoVideo: return "no-video";
    case SongStatus::Failed: return "failed";
    case SongStatus::Skipped: return "skipped";
    case SongStatus::Interrupted: return "interrupted";
    case SongStatus::LinkFailed: return "link failed";
    case SongStatus::Repeat: return "repeat";
    case SongStatus::Retagged: return "retagged";
  }
  return "failed";
}

bool counts_as_failure(SongStatus status) {
  switch (status) {
    case SongStatus::Failed:
    case SongStatus::NoVideo:
    case SongStatus::LinkFailed: return true;
    case SongStatus::Downloaded:
    case SongStatus::DryRun:
    case SongStatus::Skipped:
    case SongStatus::Interrupted:
    case SongStatus::Repeat:
    case SongStatus::Retagged: return false;
  }
  return true;
}

std::string_view lyrics_name(LyricsKind kind) {
  switch (kind) {
    case LyricsKind::None: return "none";
    case LyricsKind::Plain: return "plain";
    case LyricsKind::Timed: return "timed";
  }
  return "none";
}

TagSummary summarize_tags(const MergedTags& tags, bool after_download) {
  TagSummary t;
  auto text = [&](std::string_view key) {
    const std::string* value = first_text(tags, key);
    return value ? *value : std::string();
  };
  t.title = text("TIT2");
  t.artists = text("TPE1");
  t.album = text("TALB");
  t.year = text("TYER");
  t.track = text("TRCK");
  t.isrc = text("TSRC");
  t.genre = text("TCON");
  const std::string length = text("TLEN");
  t.length_ms = static_cast<long long>(text::parse_digits(length).value_or(0));

  // The tag writer's order: largest first, equal sizes in merge order.
  std::vector<PicturePtr> pictures;
  for (const auto& [key, values] : tags) {
    if (key != "APIC") continue;
    for (const auto& value : values) {
      if (const auto* picture = std::get_if<PicturePtr>(&value); picture && *picture) pictures.push_back(*picture);
    }
  }
  std::stable_sort(pictures.begin(), pictures.end(),
                   [](const PicturePtr& a, const PicturePtr& b) { return a->size() > b->size(); });
  for (const auto& picture : pictures) {
    // After a download the cover is the first that downloaded; reading the
    // record of the download never fetches anything.
    if (after_download && !picture->served()) continue;
    t.cover_url = picture->url();
    t.cover_size = picture->size();
    t.cover_guessed = !picture->sure();
    break;
  }

  if (has_key(tags, "SYLT")) {
    t.lyrics = LyricsKind::Timed;
  } else if (has_key(tags, "USLT")) {
    t.lyrics = LyricsKind::Plain;
  }
  return t;
}

void record_failure(SongOutcome& outcome, std::exception_ptr error) {
  outcome.status = SongStatus::Failed;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    outcome.error_kind = short_type_name(typeid(e));
    outcome.error_message = e.what();
    // A provider's error says itself how the service refused, if it did.
    if (const auto* refusal = dynamic_cast<const ServiceRefusal*>(&e)) outcome.pushback = refusal->pushback_name();
  } catch (...) {
    outcome.error_kind = "unknown";
    outcome.error_message = "an unknown error";
  }
}

std::string format_dry_run(const SongOutcome& o) {
  std::string out = text::escape_control_chars(o.query) + "\n";
  if (o.no_catalogue) out += line("note", "no catalogue knows this song: the videos were ranked against the song text");
  switch (o.status) {
    case SongStatus::NoVideo:
      out += line("video", "none: No videos available!");
      if (!o.error_message.empty()) out += line("why", o.error_message.substr(0, o.error_message.find('\n')));
      break;
    case SongStatus::Skipped:
      if (o.skipped_by == "video") out += video_lines(o);
      out +=
          line("skipped", o.skipped_by == "video" ? "the archive records this video" : "the archive records this song");
      break;
    case SongStatus::Failed:
    case SongStatus::LinkFailed:
      out += video_lines(o);
      out += line("failed", o.error_kind + ": " + o.error_message.substr(0, o.error_message.find('\n')));
      break;
    default:
      if (o.old_tag && o.tag) {
        if (o.rename_to) out += line("name", *o.rename_to);
        out += retag_lines(*o.old_tag, *o.tag);
        break;
      }
      out += video_lines(o);
      if (o.tag) out += tag_lines(*o.tag);
      break;
  }
  return out + "\n";
}

std::string format_length(long long seconds) {
  if (seconds <= 0) return "-";
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace tunecrate
