#include "tunecrate/uncatalogued.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunecrate {
namespace {

// A song no catalogue knows is named by its text when the text names title
// and artist, else by its video's title taken apart, its decoration gone.
TEST(UncataloguedSong, TakesTheTextsNamesOrElseTheVideoTitleApart) {
  const struct Case {
    std::string query, video_title, channel;
    std::string title;
    std::vector<std::string> artists;
  } cases[] = {
      {"Loner -- Solo", "Solo - Loner (Official Video)", "Solo", "Loner", {"Solo"}},
      // The text's names, whatever the video (named in the text, or not) says.
      {"Loner -- Solo https://youtu.be/abcdefghijk", "Other - Thing (Audio)", "Label", "Loner", {"Solo"}},
      {"Loner", "Solo - Loner (Official Video)", "Solo", "Loner", {"Solo"}},
      {"Loner --", "Solo - Loner [official music video]", "SoloVEVO", "Loner", {"Solo"}},
      {" -- Solo", "Solo - Loner (OFFICIAL AUDIO)", "Solo", "Loner", {"Solo"}},
      {"Loner", "Solo - Loner (feat. Duo) (Lyric Video)", "Label", "Loner", {"Solo", "Duo"}},
      {"Loner", "Solo - Loner (feat. Solo) [Lyrics]", "Solo", "Loner", {"Solo"}},
      {"Loner", "Loner (Visualizer)", "Solo", "Loner", {"Solo"}},  // no artist in the title: the channel
      {"Loner", "Loner [Lyrics] (Audio)", "Solo", "Loner", {"Solo"}},
      {"Loner", "Solo - Loner (Live)", "Solo", "Loner (Live)", {"Solo"}},               // no decoration
      {"Loner", "Loner (Official Video Edit)", "", "Loner (Official Video Edit)", {}},  // no decoration
      {"Loner", "(Official Video)", "Solo", "(Official Video)", {"Solo"}},              // nothing but one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.video_title);
    const SongFields names = uncatalogued_song(parse_query(c.query), c.video_title, c.channel);
    EXPECT_EQ(names.title, c.title);
    EXPECT_EQ(names.artists, c.artists);
  }
}

}  // namespace
}  // namespace tunecrate
