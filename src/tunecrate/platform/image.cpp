#include "tunecrate/platform/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "tunecrate/platform/image_testing.hpp"
#include "tunecrate/platform/log.hpp"

namespace tunecrate::image {
namespace {

using vips::VError;
using vips::VImage;

// The largest shrink-on-load factor of the JPEG loader.
constexpr int kMaxJpegShrink = 8;

// libvips warns about damaged images through GLib's log, which would print
// over the progress bars; its words belong in our debug log instead.
void route_vips_messages(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  log::get("tunecrate.utils")->debug("{}: {}", domain ? domain : "vips", message ? message : "");
}

// The error buffer of libvips is process-wide: take its text and empty it,
// so the next failure does not report this one's words too.
std::string take_vips_error(const VError& e) {
  std::string what = e.what();
  vips_error_clear();
  return what;
}

// Owns a VipsBlob that points at the caller's bytes without copying them.
struct BorrowedBlob {
  explicit BorrowedBlob(std::string_view bytes) : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BorrowedBlob() { vips_area_unref(VIPS_AREA(blob)); }
  BorrowedBlob(const BorrowedBlob&) = delete;
  BorrowedBlob& operator=(const BorrowedBlob&) = delete;
  VipsBlob* blob;
};

std::string take_blob(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string out(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

const char* loader_of(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!name) vips_error_clear();
  return name;
}

// Whether JPEG can hold the image as it is: one grey band, three sRGB bands
// or four CMYK bands, 8 bits each, no alpha. Anything else would have to be
// converted (and an alpha channel would be dropped, turning clear pixels
// black), so such images are left to the caller to store unchanged.
bool jpeg_can_hold(const VImage& img) {
  if (img.format() != VIPS_FORMAT_UCHAR || img.has_alpha()) return false;
  const int bands = img.bands();
  const auto mode = img.interpretation();
  if (bands == 1) return true;
  if (bands == 3) return mode == VIPS_INTERPRETATION_sRGB || mode == VIPS_INTERPRETATION_RGB;
  return bands == 4 && mode == VIPS_INTERPRETATION_CMYK;
}

// Whether the image is stored as indices into a palette (a GIF, or a PNG of
// colour type 3). The loader expands it to grey or sRGB, but JPEG has no
// palette: re-encoding would change the colour mode, so the file is kept.
// libvips 8.14 marks such images with "palette-bit-depth"; later versions
// with "palette".
bool has_palette(const VImage& img) {
  return img.get_typeof("palette-bit-depth") != 0 || img.get_typeof("palette") != 0;
}

// The size that fits within the box keeping the aspect ratio; never larger
// than the image.
Size fitted(int width, int height, int max_width, int max_height) {
  double scale = std::min({1.0, double(max_width) / width, double(max_height) / height});
  return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

}  // namespace

bool init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("tunecrate") == 0;
    if (!ok) {
      log::get("tunecrate.utils")->debug("Image library unavailable: {}", vips_error_buffer());
      vips_error_clear();
      return;
    }
    // Each cover is shrunk once: a cache of operations would only hold the
    // memory of images that never come back.
    vips_cache_set_max(0);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      route_vips_messages, nullptr);
  });
  return ok;
}

std::optional<Size> decode_size(std::string_view bytes) {
  if (!init() || !loader_of(bytes)) return std::nullopt;
  try {
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return Size{img.width(), img.height()};
  } catch (const VError& e) {
    take_vips_error(e);
    return std::nullopt;
  }
}

std::optional<std::string> shrink_to_jpeg(std::string_view bytes, int max_width, int max_height) {
  if (!init()) return std::nullopt;
  const char* loader = loader_of(bytes);
  if (!loader) return std::nullopt;
  auto logger = log::get("tunecrate.utils");
  try {
    // The header alone tells the mode; pixels are decoded only once it is
    // known that JPEG can hold them.
    VImage header = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (!jpeg_can_hold(header) || has_palette(header)) return std::nullopt;
    const Size target = fitted(header.width(), header.height(), max_width, max_height);

    VImage out;
    if (header.interpretation() == VIPS_INTERPRETATION_CMYK) {
      // The thumbnail operation turns CMYK into sRGB; load and resize keep it.
      std::string options = "access=sequential,fail_on=truncated";
      if (std::string_view(loader).find("Jpeg") != std::string_view::npos) {
        int shrink = 1;
        while (shrink < kMaxJpegShrink && header.width() / (shrink * 2) >= target.width &&
               header.height() / (shrink * 2) >= target.height)
          shrink *= 2;
        options += ",shrink=" + std::to_string(shrink);
      }
      VImage loaded = VImage::new_from_buffer(bytes.data(), bytes.size(), options.c_str());
      double scale = std::min(double(target.width) / loaded.width(), double(target.height) / loaded.height());
      out = scale < 1.0 ? loaded.resize(scale) : loaded;
    } else {
      BorrowedBlob blob(bytes);
      out = VImage::thumbnail_buffer(blob.blob, max_width,
                                     VImage::option()
                                         ->set("height", max_height)
                                         ->set("size", VIPS_SIZE_DOWN)
                                         // The loader takes fail_on from the option string only.
                                         ->set("option_string", "fail_on=truncated"));
    }
    if (!jpeg_can_hold(out)) return std::nullopt;
    return take_blob(out.jpegsave_buffer(VImage::option()->set("Q", kJpegQuality)));
  } catch (const VError& e) {
    logger->debug("Cannot convert the picture: {}", take_vips_error(e));
    return std::nullopt;
  }
}

std::string make_test_image(int width, int height, int bands, const std::string& suffix, bool cmyk, int bits) {
  if (!init()) throw std::runtime_error("libvips cannot start");
  try {
    VImage xy = VImage::xyz(width, height);
    VImage x = xy[0] * (255.0 / width), y = xy[1] * (255.0 / height);
    std::vector<VImage> planes{x, y, (x + y) * 0.5, 255.0 - x};
    std::vector<VImage> chosen(planes.begin(), planes.begin() + bands);
    VImage img = VImage::bandjoin(chosen) +
                 VImage::gaussnoise(width, height, VImage::option()->set("sigma", 8.0)->set("mean", 0.0));
    img = img.cast(VIPS_FORMAT_UCHAR);
    VipsInterpretation mode = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    if (bands == 4 && cmyk) mode = VIPS_INTERPRETATION_CMYK;
    if (bits == 16) {
      img = (img * 257).cast(VIPS_FORMAT_USHORT);
      mode = bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    }
    img = img.copy(VImage::option()->set("interpretation", mode));
    void* data = nullptr;
    size_t length = 0;
    img.write_to_buffer(suffix.c_str(), &data, &length);
    std::string out(static_cast<const char*>(data), length);
    g_free(data);
    return out;
  } catch (const VError& e) {
    throw std::runtime_error("cannot make a test image: " + take_vips_error(e));
  }
}

std::optional<Info> inspect(std::string_view bytes) {
  if (!init()) return std::nullopt;
  const char* loader = loader_of(bytes);
  if (!loader) return std::nullopt;
  try {
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    Info info;
    info.size = {img.width(), img.height()};
    info.bands = img.bands();
    info.bits = int(vips_format_sizeof(img.format())) * 8;
    info.cmyk = img.interpretation() == VIPS_INTERPRETATION_CMYK;
    info.alpha = img.has_alpha();
    info.loader = loader;
    return info;
  } catch (const VError& e) {
    take_vips_error(e);
    return std::nullopt;
  }
}

}  // namespace tunecrate::image
