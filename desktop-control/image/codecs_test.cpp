/*
 * Checks the codecs and the crop against small generated images. The PNG test compares pixels
 * after a full round trip, since that format is lossless; the JPEG test compares only size, alpha
 * and the outcome. Standard error is captured around the JPEG calls, because silence on bad input
 * is part of what they promise.
 */
#include "desktop-control/image/codecs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop-control/testing/jpeg_encoder.h"

namespace ostrevel::image {
namespace {

platform::Image gradient(std::int64_t w, std::int64_t h) {
  platform::Image image{w, h, {}};
  for (std::int64_t y = 0; y < h; y++) {
    for (std::int64_t x = 0; x < w; x++) {
      const auto p = testing::patternPixel(x * 40, y * 40);
      image.rgba.insert(image.rgba.end(), p.begin(), p.end());
    }
  }
  return image;
}

// Whatever `fn` writes to standard error while it runs.
template <class Fn>
std::string stderrOf(Fn fn) {
  int pipefd[2];
  // Nothing reads the pipe until `fn` has returned, so a blocking write end could hang the test
  // once the pipe filled up.
  EXPECT_EQ(pipe2(pipefd, O_NONBLOCK), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  fn();
  // Flushed while descriptor 2 still points at the pipe; buffered text would otherwise reach the
  // real standard error and escape the check.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipefd[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  return text;
}

TEST(Png, RoundTripAndRefusals) {
  const platform::Image image = gradient(37, 23);
  const auto png = encodePng(image);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto back = decodePng(*png);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 37);
  EXPECT_EQ(back->height, 23);
  EXPECT_EQ(back->rgba, image.rgba);

  EXPECT_FALSE(decodePng("").has_value());
  EXPECT_FALSE(decodePng(png->substr(0, png->size() / 2)).has_value());  // cut short
  EXPECT_FALSE(decodePng("GIF89a").has_value());
  EXPECT_FALSE(encodePng(platform::Image{0, 0, {}}).has_value());
  // A 2 by 2 image needs 2 * 2 * 4 = 16 bytes, so 15 must be refused.
  EXPECT_FALSE(encodePng(platform::Image{2, 2, std::vector<std::uint8_t>(15)}).has_value());
}

TEST(Jpeg, DecodesAndFailsWithoutAWordOnStandardError) {
  const platform::Image image = gradient(64, 48);
  const std::string jpeg = testing::encodeJpeg(image);
  std::optional<platform::Image> decoded;
  EXPECT_EQ(stderrOf([&] { decoded = decodeJpeg(jpeg); }), "");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 64);
  EXPECT_EQ(decoded->height, 48);
  EXPECT_EQ(decoded->rgba.size(), 64u * 48 * 4);
  EXPECT_EQ(decoded->rgba[3], 255);
  EXPECT_FALSE(decodePng(jpeg).has_value());

  // A file cut short only warns (and the rest is grey); a broken one fails.
  // Neither prints, and neither ends the process.
  const std::string err = stderrOf([&] {
    EXPECT_TRUE(decodeJpeg(jpeg.substr(0, jpeg.size() / 2)).has_value());
    // Opens with genuine JPEG markers, so the failure comes from the content behind them and not
    // from the first bytes.
    EXPECT_FALSE(decodeJpeg(std::string("\xFF\xD8\xFF\xE0garbage", 11)).has_value());
    EXPECT_FALSE(decodeJpeg("GIF89a\x01\x00\x01\x00").has_value());
    EXPECT_FALSE(decodeJpeg("").has_value());
  });
  EXPECT_EQ(err, "");
}

TEST(Crop, TheIntersectionWithEdgesRoundedOutward) {
  const platform::Image image = gradient(10, 8);
  struct Case {
    double x, y, w, h;
    std::int64_t x0, y0, width, height;
  };
  // The second case runs from -5 to 2 across and -5 to 1 down, leaving 2 by 1 at the origin; the
  // third is cut at the 10 by 8 image's far corner.
  const Case cases[] = {
      {2, 3, 4, 2, 2, 3, 4, 2},
      {-5, -5, 7, 6, 0, 0, 2, 1},
      {8, 6, 100, 100, 8, 6, 2, 2},
      {1.5, 2.25, 3.2, 1.5, 1, 2, 4, 2},
  };
  for (const Case& c : cases) {
    const auto out = cropImage(image, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, c.width);
    EXPECT_EQ(out->height, c.height);
    EXPECT_EQ(out->rgba[0], image.rgba[static_cast<std::size_t>((c.y0 * 10 + c.x0) * 4)]);
  }
  // Both rectangles only touch an edge, the first starting at x = 10 and the second ending at x =
  // 0, so no pixel is shared.
  EXPECT_FALSE(cropImage(image, 10, 0, 5, 5).has_value());
  EXPECT_FALSE(cropImage(image, -5, 0, 5, 5).has_value());
}

}  // namespace
}  // namespace ostrevel::image
