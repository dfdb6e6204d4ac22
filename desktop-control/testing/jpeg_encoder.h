// JPEG files made by the tests themselves, on libjpeg-turbo.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "desktop-control/platform/platform.h"

namespace ostrevel::testing {

// A baseline JPEG of the RGBA image (alpha dropped) at quality 90.
[[nodiscard]] std::string encodeJpeg(const platform::Image& image);

// The pixel pattern of every simulated capture at (x, y), as RGBA.
[[nodiscard]] std::array<std::uint8_t, 4> patternPixel(std::int64_t x, std::int64_t y);

}  // namespace ostrevel::testing
