// The image files Ostrevel reads and writes: PNG on libpng's simplified API,
// JPEG on libjpeg-turbo. Neither library writes to a standard stream or
// ends the process here: their failures come back as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop-control/platform/platform.h"

namespace ostrevel::image {

// A PNG file of the 8-bit RGBA image; none when it cannot be encoded.
[[nodiscard]] std::optional<std::string> encodePng(const platform::Image& image);
// The image of a PNG file, as 8-bit RGBA; none when the bytes are no PNG.
[[nodiscard]] std::optional<platform::Image> decodePng(std::string_view bytes);
// The image of a JPEG file, as 8-bit RGBA; none when the bytes are no JPEG.
[[nodiscard]] std::optional<platform::Image> decodeJpeg(std::string_view bytes);

// The part of `image` inside the rectangle (x, y, w, h), in pixels from the
// top-left corner: the rectangle's intersection with the image, its
// fractional edges rounded outward to whole pixels. None when they have no
// pixel in common.
[[nodiscard]] std::optional<platform::Image> cropImage(const platform::Image& image, double x, double y, double w,
                                                       double h);

}  // namespace ostrevel::image
