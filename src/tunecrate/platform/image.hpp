// Cover images through libvips: reading an image's size, and shrinking it to
// fit a box, encoded as JPEG in the colour mode it already has.
// libvips is started once, on the first call from any thread; every function
// may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunecrate::image {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The JPEG quality of shrunk covers.
inline constexpr int kJpegQuality = 90;

// Starts libvips (once); false when it cannot be started, and every function
// below then answers nullopt. Called by the functions themselves.
bool init();

// The width and height of an image in a format libvips reads (JPEG, PNG,
// WebP, GIF, ...), from its header; nullopt for bytes that are no image.
std::optional<Size> decode_size(std::string_view bytes);

// Shrinks the image to fit within max_width x max_height keeping its aspect
// ratio (an image that fits keeps its size, none is enlarged; JPEGs shrink
// while loading) and encodes it as JPEG. Grey, sRGB and CMYK images keep
// their mode. nullopt when that is not possible without changing the
// picture: bytes that are no image or are cut short, an alpha channel
// (JPEG has none), a palette (a GIF, a palette PNG: JPEG has none either),
// more than 8 bits per sample, or another colour mode.
std::optional<std::string> shrink_to_jpeg(std::string_view bytes, int max_width, int max_height);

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
