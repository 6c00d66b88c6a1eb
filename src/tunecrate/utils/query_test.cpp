#include "tunecrate/utils/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tunecrate {
namespace {

TEST(FormatQuery, QuotesSongArtistAndMarket) {
  EXPECT_EQ(format_query("alpha", "beta", "FR"), "'alpha' - 'beta' on 'FR' market");
  EXPECT_EQ(format_query("alpha", std::nullopt, std::nullopt), "'alpha'");
  EXPECT_EQ(format_query("alpha", "", ""), "'alpha'");
  EXPECT_EQ(format_query("a'b", std::nullopt, "GB"), "'a'b' on 'GB' market");
}

// The forms a pasted video link comes in: each names its video and is cut
// out of the text, with or without its scheme.
TEST(ParseQuery, EveryVideoLinkFormNamesItsVideo) {
  const std::string id = "dQw4w9WgXcQ";
  const std::string forms[] = {
      "youtube:" + id,
      "https://www.youtube.com/watch?v=" + id,
      "www.youtube.com/watch?v=" + id,
      "youtube.com/watch?v=" + id + "&t=42s",
      "m.youtube.com/watch?feature=share&v=" + id,
      "https://youtube.com/shorts/" + id,
      "http://www.youtube.com/shorts/" + id + "?feature=share",
      "youtube.com/shorts/" + id,
      "www.youtube.com/shorts/" + id + "/",
      "https://youtu.be/" + id + "?si=x1",
  };
  for (const auto& form : forms) {
    EXPECT_EQ(parse_query("Song -- Artist " + form), (ParsedQuery{"Song", "Artist", std::nullopt, id})) << form;
    EXPECT_EQ(parse_query(form + " Song"), (ParsedQuery{" Song", std::nullopt, std::nullopt, id})) << form;
  }
  // Another host, or a youtube.com page that names no video: words of the song.
  for (const std::string& text : std::vector<std::string>{"Song notyoutube.com/watch?v=" + id,
                                                           "Song music.notyoutube.com/shorts/" + id,
                                                           "Song youtube.com/results?search_query=x",
                                                           "Song www.youtube.com/@channel"}) {
    EXPECT_EQ(parse_query(text), (ParsedQuery{text, std::nullopt, std::nullopt, std::nullopt})) << text;
  }
}

}  // namespace
}  // namespace tunecrate
