// The names of a song that no catalogue knows: its title and artists taken
// from its text, or from its video's title and channel. Pure functions of
// their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The title and artists of a song that no catalogue knows: the song text's
// title and artist when it names both; otherwise the chosen video's title
// taken apart as the YouTube search does (the artist before " - ", featured
// artists), each artist named once, without a video decoration at its end,
// and the channel as the artist when the title names none.
SongFields uncatalogued_song(const ParsedQuery& query, const std::string& video_title, const std::string& channel);

// The title without the video decorations at its end: "(Official Video)",
// "(Official Music Video)", "(Official Audio)", "(Audio)", "(Lyrics)",
// "(Lyric Video)", "(Visualizer)", in round or square brackets, any case.
// A title that is nothing but decorations stays as it is.
std::string strip_video_decoration(std::string_view title);

}  // namespace tunecrate
