/*
 * Turns a PNG held in memory into RGBA pixels through libpng. One Reader is shared by the
 * callbacks: it feeds the input and keeps the error text. A failure inside libpng jumps back to
 * the setjmp in decodePng, which frees the decoder and returns the text as an error. Size limits
 * are tested after the header and before the pixel buffer is allocated.
 */
#include "app/png_decode.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace mv {

namespace {

struct Reader {
  std::string_view in;
  size_t at = 0;
  std::string error;
};

// `at` never passes the end of `in`, so the subtraction cannot wrap.
void readBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->in.size() - r->at < n) png_error(png, "unexpected end of data");
  std::memcpy(out, r->in.data() + r->at, n);
  r->at += n;
}

// libpng requires that an error handler does not return; the message is stored before the jump.
void onError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  r->error = msg ? msg : "decoding failed";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

Result<RgbaPicture> decodePng(std::string_view bytes, int maxSide, size_t maxBytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return Error(Code::kInvalid, kUnknownImageFormat);
  Reader r{bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
  if (!png) return Error(Code::kInternal, "png: out of memory");
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp so that the jump back skips no destructor.
  RgbaPicture pic;
  std::vector<png_bytep> rows;
  volatile bool tooLarge = false;  // read after the decoder's long jump is not taken
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error(Code::kInvalid, "png: " + r.error);
  }
  // Tested only now because png_error needs the jump target set above.
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, &r, readBytes);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // The product is taken in 64 bits. At the default limit 8192 x 8192 just fits: 268435456 bytes.
  if (w > png_uint_32(maxSide) || h > png_uint_32(maxSide) || uint64_t(w) * h * 4 > maxBytes) {
    tooLarge = true;
  } else {
    png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are w * 4 bytes apart; a longer row would write past its place.
    if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row layout");
    pic.width = int(w);
    pic.height = int(h);
    pic.rgba.resize(size_t(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) rows[y] = pic.rgba.data() + size_t(y) * w * 4;
    png_read_image(png, rows.data());
    // Reads to the end of the file, so damage after the pixels is an error too.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (tooLarge) return Error(Code::kInvalid, kPictureTooLarge);
  return pic;
}

}  // namespace mv
