// Test and benchmark helpers of the image unit: made-up images in any format
// and what libvips reads in encoded bytes. Not for the program itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tunecrate/platform/image.hpp"

namespace tunecrate::image {

// A width x height image of a smooth pattern with some noise, with `bands`
// bands of `bits` (8 or 16) bits each, encoded in the format of `suffix`
// (".jpg", ".png", ".png[palette]", ".gif", ...); 4 bands are CMYK when
// `cmyk`, else RGB and alpha.
// For tests and benchmarks. Throws std::runtime_error on failure.
std::string make_test_image(int width, int height, int bands, const std::string& suffix, bool cmyk = false,
                            int bits = 8);

// Facts of an encoded image, for tests: bands, bits per sample and whether
// libvips names it CMYK; nullopt for bytes that are no image.
struct Info {
  Size size;
  int bands = 0;
  int bits = 0;
  bool cmyk = false;
  bool alpha = false;
  std::string loader;  // e.g. "VipsForeignLoadJpegBuffer"
};
std::optional<Info> inspect(std::string_view bytes);

}  // namespace tunecrate::image
