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

}  // namespace tunecrate::image
