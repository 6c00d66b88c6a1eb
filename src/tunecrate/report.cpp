#include "tunecrate/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/utils/audio_format.hpp"

namespace tunecrate {
namespace {

// The order statuses are counted in.
constexpr SongStatus kStatusOrder[] = {SongStatus::Downloaded, SongStatus::Retagged,   SongStatus::Repeat,
                                       SongStatus::DryRun,     SongStatus::Skipped,    SongStatus::NoVideo,
                                       SongStatus::Failed,     SongStatus::LinkFailed, SongStatus::Interrupted};

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "no-video" -> "no video", as a person reads it.
std::string spoken(SongStatus status) {
  std::string name(status_name(status));
  for (char& c : name) c = c == '-' ? ' ' : c;
  return name;
}

}  // namespace

std::string report_json(const std::vector<SongOutcome>& songs, const std::string& folder, bool interrupted) {
  auto in_folder = [&](const std::string& name) {
    return folder.empty() ? name : (std::filesystem::path(folder) / name).string();
  };
  Json counts = Json::object();
  for (SongStatus status : kStatusOrder) {
    int n = 0;
    for (const auto& song : songs) n += song.status == status;
    if (n) counts[std::string(status_name(status))] = n;
  }
  Json list = Json::array();
  for (const auto& o : songs) {
    Json song;
    song["text"] = o.query;
    song["status"] = status_name(o.status);
    const bool written = o.status == SongStatus::Downloaded || o.status == SongStatus::Retagged;
    // A repeat's files are the earlier song's.
    const std::vector<std::string>& files =
        o.status == SongStatus::Repeat && o.repeat_of ? o.repeat_of->files : o.written;
    const bool in_place = written || o.status == SongStatus::Repeat;
    const std::optional<std::string> audio =
        in_place && !files.empty() ? std::optional<std::string>(in_folder(files[0])) : std::nullopt;
    const std::optional<AudioFormat> format = audio ? audio_format_of_file(*audio) : std::nullopt;
    // "mp3" keeps its meaning: the MP3 file, for a song saved in another format null.
    song["mp3"] = audio && (!format || *format == AudioFormat::Mp3) ? Json(*audio) : Json(nullptr);
    song["lrc"] = in_place && files.size() > 1 ? Json(in_folder(files[1])) : Json(nullptr);
    song["file"] = audio ? Json(*audio) : Json(nullptr);
    song["format"] = format ? Json(std::string(facts_of(*format).name)) : Json(nullptr);
    if (o.chosen) {
      song["video"] = {{"id", o.chosen->id}, {"url", o.chosen->url}, {"title", text_or_null(o.chosen->title)}};
    } else {
      song["video"] = nullptr;
    }
    if (o.tag && written) {
      song["tag"] = {{"title", o.tag->title},
                     {"artists", o.tag->artists},
                     {"album", o.tag->album},
                     {"length_ms", o.tag->length_ms}};
    } else {
      song["tag"] = nullptr;
    }
    song["skipped_by"] = o.status == SongStatus::Skipped ? Json(o.skipped_by) : Json(nullptr);
    song["skipped"] = o.skipped_services;
    song["repeat_of"] = o.status == SongStatus::Repeat && o.repeat_of ? Json(o.repeat_of->text) : Json(nullptr);
    if (o.status == SongStatus::Failed || o.status == SongStatus::LinkFailed ||
        (o.status == SongStatus::NoVideo && !o.error_message.empty())) {
      song["error"] = {{"kind", o.error_kind}, {"message", o.error_message}};
    } else {
      song["error"] = nullptr;
    }
    list.push_back(std::move(song));
  }
  Json report;
  report["version"] = kReportVersion;
  report["interrupted"] = interrupted;
  report["counts"] = std::move(counts);
  report["songs"] = std::move(list);
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void write_report(const std::string& path, const std::string& text) {
  if (path != "-") {
    files::write_file_atomic(path, text);
    return;
  }
  // Standard output in one go, in its turn with whatever else the process prints there.
  if (!terminal::write_stdout_data(text)) {
    throw std::system_error(EPIPE, std::generic_category(), "cannot write the report to standard output");
  }
}

std::string format_summary(const std::vector<SongOutcome>& songs) {
  if (songs.empty()) return {};
  size_t downloaded = 0;
  for (const auto& song : songs) downloaded += song.status == SongStatus::Downloaded;
  if (downloaded == songs.size()) {
    return std::to_string(downloaded) + (downloaded == 1 ? " song downloaded\n" : " songs downloaded\n");
  }
  std::string out;
  for (SongStatus status : kStatusOrder) {
    size_t n = 0;
    for (const auto& song : songs) n += song.status == status;
    if (n) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + spoken(status);
  }
  out += "\n";
  for (const auto& o : songs) {
    switch (o.status) {
      case SongStatus::NoVideo:
        out += "no video: '" + o.query + "'";
        if (!o.error_message.empty()) out += ": " + first_line(o.error_message);
        out += "\n";
        break;
      case SongStatus::Failed: out += "failed: '" + o.query + "': " + first_line(o.error_message) + "\n"; break;
      case SongStatus::LinkFailed:
        out += "link failed: '" + o.query + "': " + first_line(o.error_message) + "\n";
        break;
      case SongStatus::Interrupted: out += "interrupted: '" + o.query + "'\n"; break;
      case SongStatus::Repeat:
        if (o.repeat_of) {
          out += "repeat: '" + o.query + "': of '" + o.repeat_of->text + "'";
          if (!o.repeat_of->files.empty()) out += ", sharing '" + o.repeat_of->files.front() + "'";
          out += "\n";
        }
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace tunecrate
