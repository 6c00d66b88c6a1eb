#include "tunecrate/utils/query.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tunecrate {
namespace {

TEST(FormatQuery, QuotesSongArtistAndMarket) {
  EXPECT_EQ(format_query("alpha", "beta", "FR"), "'alpha' - 'beta' on 'FR' market");
  EXPECT_EQ(format_query("alpha", std::nullopt, std::nullopt), "'alpha'");
  EXPECT_EQ(format_query("alpha", "", ""), "'alpha'");
  EXPECT_EQ(format_query("a'b", std::nullopt, "GB"), "'a'b' on 'GB' market");
}

}  // namespace
}  // namespace tunecrate
