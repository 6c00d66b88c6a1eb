/*
 * Works from names already at hand, with no lookup. uncatalogued_song returns early when the query
 * holds both names; otherwise the video title is stripped, split and stripped again, and the
 * channel fills in if no artist came out.
 */
#include "tunecrate/uncatalogued.hpp"

#include <algorithm>

#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace tunecrate {

std::string strip_video_decoration(std::string_view title) {
  static const Regex kDecoration(
      R"(^(.*?)\s*[(\[]\s*(?:official\s+(?:music\s+)?video|official\s+audio|audio|lyrics|lyric\s+video|visualizer)\s*[)\]]\s*$)",
      Regex::kCaseless | Regex::kDotAll);
  std::string out(title);
  // Each pass takes one bracket off the end: "Loner [Lyrics] (Audio)" becomes "Loner [Lyrics]",
  // then "Loner".
  while (const auto match = kDecoration.search(out)) {
    const std::string rest(text::trim(*match->group(1)));
    if (rest.empty()) break;
    out = rest;
  }
  return out;
}

SongFields uncatalogued_song(const ParsedQuery& query, const std::string& video_title, const std::string& channel) {
  SongFields song;
  const std::string_view title = text::trim(query.song);
  const std::string_view artist = query.artist ? text::trim(*query.artist) : std::string_view();
  if (!title.empty() && !artist.empty()) {
    song.title = title;
    song.artists = {std::string(artist)};
    return song;
  }
  youtube::TitleParts parts = youtube::split_title(strip_video_decoration(video_title));
  // Removes a decoration that ends the title only once the artists are split off.
  song.title = strip_video_decoration(parts.title);
  for (auto& name : parts.artists) {
    if (!name.empty() && std::find(song.artists.begin(), song.artists.end(), name) == song.artists.end()) {
      song.artists.push_back(std::move(name));
    }
  }
  if (song.artists.empty() && !channel.empty()) song.artists = {channel};
  return song;
}

}  // namespace tunecrate
