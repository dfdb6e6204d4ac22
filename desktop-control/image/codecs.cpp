/*
 * Converts between image files held in memory and tightly packed RGBA pixels, four bytes each with
 * no row padding, and cuts rectangles out of such pixels. The PNG functions fill a png_image
 * control structure and let libpng work in one call per stage. JPEG decoding goes through a
 * C-style helper that turns libjpeg's fatal errors into a false return by way of setjmp. Failure
 * comes back as an empty optional throughout.
 */
#include "desktop-control/image/codecs.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace ostrevel::image {

namespace {

// libjpeg's default error handler prints and calls exit(): this one returns
// to the decoder's setjmp and prints nothing, warnings included.
struct JpegError {
  // Must stay the first member: the library only knows this part, and jpegErrorExit casts its
  // address back to the whole JpegError to reach `jump`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpegSilent(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

// C only between setjmp and the return: nothing with a destructor lives in
// this frame, so a longjmp skips none. `out` belongs to the caller.
bool decodeJpegInto(const unsigned char* data, unsigned long size, platform::Image* out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // The overrides come after jpeg_std_error, which fills in the whole table and would otherwise
  // put the defaults back.
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilent;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Set between reading the header, which picks a default colour space, and starting
  // decompression, which fixes the output layout. libjpeg-turbo fills the alpha byte with 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->rgba.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each read advances output_scanline, so the row's address is worked out afresh on every pass.
    JSAMPROW row = out->rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::string> encodePng(const platform::Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF ||
      image.rgba.size() != static_cast<std::size_t>(image.width * image.height * 4))
    return std::nullopt;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  // The largest file the image can give, so one pass writes it.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes out as the bytes written, which is why the
  // string is shrunk afterwards.
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<platform::Image> decodePng(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::nullopt;
  // The first stage has filled in width and height from the header; the format chosen here makes
  // the second stage convert to RGBA, and PNG_IMAGE_SIZE depends on it.
  png.format = PNG_FORMAT_RGBA;
  platform::Image image{png.width, png.height, {}};
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<platform::Image> decodeJpeg(std::string_view bytes) {
  platform::Image image;
  if (bytes.empty() || !decodeJpegInto(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<unsigned long>(bytes.size()), &image))
    return std::nullopt;
  return image;
}

std::optional<platform::Image> cropImage(const platform::Image& image, double x, double y, double w, double h) {
  const double left = std::max(x, 0.0), top = std::max(y, 0.0);
  const double right = std::min(x + w, static_cast<double>(image.width));
  const double bottom = std::min(y + h, static_cast<double>(image.height));
  // Written as a negation so that a NaN coordinate, for which every comparison is false, is
  // refused too.
  if (!(right > left && bottom > top)) return std::nullopt;
  // Within 0..width and 0..height now, so the conversions are exact.
  const auto x0 = static_cast<std::int64_t>(std::floor(left)), y0 = static_cast<std::int64_t>(std::floor(top));
  // With x = 1.5 and w = 3.2 the edges are 1.5 and 4.7, giving columns 1 up to but not including
  // 5: four pixels wide.
  const auto x1 = static_cast<std::int64_t>(std::ceil(right)), y1 = static_cast<std::int64_t>(std::ceil(bottom));
  platform::Image out{x1 - x0, y1 - y0, {}};
  out.rgba.resize(static_cast<std::size_t>(out.width * out.height * 4));
  const auto rowBytes = static_cast<std::size_t>(out.width * 4);
  for (std::int64_t row = 0; row < out.height; row++) {
    // Rows are located by the source image's width, so `image.rgba` must hold width * height * 4
    // bytes; this function does not check it.
    const std::uint8_t* from = image.rgba.data() + static_cast<std::size_t>(((y0 + row) * image.width + x0) * 4);
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * rowBytes, from, rowBytes);
  }
  return out;
}

}  // namespace ostrevel::image
