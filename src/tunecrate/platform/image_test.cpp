#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/image_testing.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tunecrate::image {
namespace {

struct ShrinkCase {
  const char* name;
  int width, height, bands;
  const char* suffix;
  bool cmyk;
  Size expected;
};

TEST(ImageShrink, FitsTheBoxKeepingAspectAndColourMode) {
  // A small box keeps the images small; the rules do not depend on its size.
  constexpr int kBox = 300;
  const ShrinkCase cases[] = {
      {"wide JPEG", 750, 500, 3, ".jpg", false, {300, 200}},
      {"two to one", 600, 300, 3, ".jpg", false, {300, 150}},
      {"tall", 250, 750, 3, ".jpg", false, {100, 300}},
      {"already fits: kept, still re-encoded", 160, 160, 3, ".jpg", false, {160, 160}},
      {"small never enlarged", 30, 20, 3, ".png", false, {30, 20}},
      {"opaque PNG", 500, 250, 3, ".png", false, {300, 150}},
      {"grey", 600, 600, 1, ".jpg", false, {300, 300}},
      {"CMYK, shrunk while loading", 1250, 625, 4, ".jpg", true, {300, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = make_test_image(c.width, c.height, c.bands, c.suffix, c.cmyk);
    auto jpeg = shrink_to_jpeg(input, kBox, kBox);
    ASSERT_TRUE(jpeg);
    auto info = inspect(*jpeg);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(info->size, c.expected);
    EXPECT_EQ(info->bands, c.bands);
    EXPECT_EQ(info->cmyk, c.cmyk);
    EXPECT_EQ(info->bits, 8);
  }
}

TEST(ImageShrink, RefusesWhatJpegCannotHoldUnchanged) {
  std::string jpeg = make_test_image(800, 800, 3, ".jpg");
  const std::pair<const char*, std::string> cases[] = {
      {"PNG with alpha", make_test_image(300, 300, 4, ".png")},
      {"16-bit PNG", make_test_image(300, 300, 3, ".png", false, 16)},
      {"palette PNG", make_test_image(300, 300, 3, ".png[palette]")},
      {"GIF", make_test_image(300, 300, 3, ".gif")},
      {"not an image", "<html>Not Found</html>"},
      {"empty", ""},
      {"JPEG cut short", jpeg.substr(0, jpeg.size() / 2)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shrink_to_jpeg(bytes, 1200, 1200));
  }
}

TEST(ImageDecodeSize, ReadsTheHeaderOrNothing) {
  EXPECT_EQ(decode_size(make_test_image(64, 48, 3, ".png")), (Size{64, 48}));
  EXPECT_EQ(decode_size(make_test_image(40, 50, 1, ".jpg")), (Size{40, 50}));
  EXPECT_FALSE(decode_size("GIF89a but not really"));
  EXPECT_FALSE(decode_size(""));
}

TEST(ImageShrink, ThreadsGetTheSameBytes) {
  const std::string input = make_test_image(900, 900, 3, ".jpg");
  const auto expected = shrink_to_jpeg(input, 600, 600);
  ASSERT_TRUE(expected);
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&] { slot = shrink_to_jpeg(input, 600, 600); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace tunecrate::image
