/*
 * Compresses an RGBA image into an in-memory JPEG with libjpeg, and computes the test pattern's
 * colour at a pixel.
 */
#include "desktop-control/testing/jpeg_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace ostrevel::testing {

std::string encodeJpeg(const platform::Image& image) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and regrows this buffer itself; out and size are final only after
  // jpeg_finish_compress, and freeing the buffer is left to this function.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row =
        const_cast<JSAMPROW>(image.rgba.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string file(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return file;
}

// Pixel (300, 520) gives red 44, green 8 and blue 1 + 16 * 2 = 33, the number of its 256-pixel
// block, which tells apart places where red and green repeat.
std::array<std::uint8_t, 4> patternPixel(std::int64_t x, std::int64_t y) {
  return {static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256),
          static_cast<std::uint8_t>((x / 256 + 16 * (y / 256)) % 256), 255};
}

}  // namespace ostrevel::testing
