#include "codec/qrcode/render.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include "bytes/bytes.h"

namespace varkoll::codec::qrcode {
namespace {

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

// What the libpng callbacks reach: the growing output and the text of the first error.
struct PngSink {
  std::vector<uint8_t>* out = nullptr;
  char message[160] = "";
};

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    sink->out->insert(sink->out->end(), data, data + n);
  } catch (...) {
    grown = false;
  }
  // Outside the handler: the jump must not leave a caught exception behind.
  if (!grown) png_error(png, "out of memory");
}

void PngFlush(png_structp) {}

[[noreturn]] void PngFail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

// The writer's warnings are about settings we never make; they would only go to stderr.
void PngWarn(png_structp, png_const_charp) {}

// The write struct and its info struct, freed together.
class PngWriteStruct {
 public:
  explicit PngWriteStruct(PngSink* sink)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, PngFail, PngWarn)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngWriteStruct() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;
  bool Ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Every libpng call that can fail runs in here. libpng reports a failure by a longjmp back
// to the setjmp below, through its own C frames and our callbacks; none of them, and not
// this one, holds a local with a destructor, so the jump skips none. Whatever owns memory
// (the png struct, the rows, the output) lives in the caller, which the jump never leaves.
bool WritePackedRows(png_structp png, png_infop info, PngSink* sink, const uint8_t* rows, size_t stride,
                     png_uint_32 width, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Black and white rows that repeat whole: deflate finds them at once, filters add nothing.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, rows + y * stride);
  png_write_end(png, info);
  return true;
}

// The rows 8 pixels a byte, the first pixel in the high bit, 1 for white (the pixel's top
// bit); the bits after the last pixel of a row stay 0. A scaled symbol repeats each row
// several times: a repeat is copied, not packed again.
std::vector<uint8_t> PackRows(const GreyImage& img, size_t stride) {
  const size_t w = static_cast<size_t>(img.width);
  std::vector<uint8_t> rows(stride * static_cast<size_t>(img.height), 0);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* src = img.pixels.data() + static_cast<size_t>(y) * w;
    uint8_t* dst = rows.data() + static_cast<size_t>(y) * stride;
    if (y > 0 && std::equal(src, src + w, src - w)) {
      std::copy(dst - stride, dst, dst);
      continue;
    }
    for (size_t x = 0; x < w; ++x) dst[x >> 3] |= static_cast<uint8_t>((src[x] >> 7) << (7 - (x & 7)));
  }
  return rows;
}

constexpr char kLogBoth[] = " ";        // both modules dark
constexpr char kLogNone[] = "\u2588";   // both light
constexpr char kLogLower[] = "\u2584";  // only the lower one light
constexpr char kLogUpper[] = "\u2580";  // only the upper one light
constexpr char kTextDark[] = "\u2588\u2588";
constexpr char kTextLight[] = "  ";

}  // namespace

tl::expected<Matrix, errors::Error> EncodeMatrix(const std::string& text) {
  errno = 0;
  QRcodePtr q(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!q) return tl::unexpected(errors::FromErrno(errno == 0 ? EINVAL : errno));
  const int symbol = q->width;
  const int w = symbol + 2 * kQuietZone;
  std::vector<bool> dark(static_cast<size_t>(w) * w, false);
  for (int y = 0; y < symbol; ++y) {
    for (int x = 0; x < symbol; ++x) {
      if (q->data[y * symbol + x] & 1) {
        dark[static_cast<size_t>(y + kQuietZone) * w + x + kQuietZone] = true;
      }
    }
  }
  return Matrix(w, std::move(dark));
}

std::string LogText(const Matrix& m) {
  std::string out;
  const int w = m.Width();
  for (int y = 0; y < w; y += 2) {
    for (int x = 0; x < w; ++x) {
      const bool upperDark = m.Dark(x, y);
      if (y + 1 == w) {
        out += upperDark ? kLogBoth : kLogUpper;
        continue;
      }
      const bool lowerDark = m.Dark(x, y + 1);
      if (upperDark && lowerDark) {
        out += kLogBoth;
      } else if (!upperDark && !lowerDark) {
        out += kLogNone;
      } else if (upperDark) {
        out += kLogLower;
      } else {
        out += kLogUpper;
      }
    }
    out += '\n';
  }
  return out;
}

std::string Text(const Matrix& m) {
  std::string out;
  const int w = m.Width();
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) out += m.Dark(x, y) ? kTextDark : kTextLight;
    out += '\n';
  }
  return out;
}

GreyImage Render(const Matrix& m, uint32_t size) {
  const int w = m.Width();
  const int n = std::max<int64_t>(size, w);
  // One ratio for all pixels: integer x*w/n rounds differently at some module borders.
  const double r = static_cast<double>(w) / n;
  std::vector<int> module(n);
  for (int i = 0; i < n; ++i) module[i] = std::min(w - 1, static_cast<int>(std::floor(i * r)));
  GreyImage img{n, n, std::vector<uint8_t>(static_cast<size_t>(n) * n)};
  for (int y = 0; y < n; ++y) {
    uint8_t* row = img.pixels.data() + static_cast<size_t>(y) * n;
    if (y > 0 && module[y] == module[y - 1]) {
      std::copy(row - n, row, row);  // the same module row again
      continue;
    }
    for (int x = 0; x < n; ++x) row[x] = m.Dark(module[x], module[y]) ? 0 : 255;
  }
  return img;
}

tl::expected<std::vector<uint8_t>, errors::Error> EncodePNG(const GreyImage& img) {
  if (img.width < 0 || img.height < 0 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height)) {
    return tl::unexpected(
        errors::Errorf("bad grey image: %vx%v with %v pixels", img.width, img.height, img.pixels.size()));
  }
  const size_t stride = (static_cast<size_t>(img.width) + 7) / 8;
  const std::vector<uint8_t> rows = PackRows(img, stride);
  std::vector<uint8_t> out;
  out.reserve(4096);
  PngSink sink{&out};
  PngWriteStruct writer(&sink);
  if (!writer.Ok()) return tl::unexpected(errors::FromErrno(ENOMEM));
  if (!WritePackedRows(writer.png(), writer.info(), &sink, rows.data(), stride,
                       static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height))) {
    return tl::unexpected(errors::Errorf("%v", std::string(sink.message)));
  }
  return out;
}

std::vector<uint8_t> EncodeBMP(const GreyImage& img) {
  constexpr uint32_t kFileHeader = 14, kInfoHeader = 40, kPalette = 256 * 4;
  constexpr uint32_t kOffset = kFileHeader + kInfoHeader + kPalette;
  const uint32_t stride = (static_cast<uint32_t>(img.width) + 3) & ~3u;
  const uint32_t imageSize = stride * static_cast<uint32_t>(img.height);
  std::vector<uint8_t> out(kOffset + imageSize, 0);
  uint8_t* p = out.data();
  auto put16 = [&](size_t at, uint16_t v) {
    p[at] = uint8_t(v);
    p[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) { bytes::PutLittleEndian32(p + at, v); };
  p[0] = 'B';
  p[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, kOffset);
  put32(14, kInfoHeader);
  put32(18, static_cast<uint32_t>(img.width));
  put32(22, static_cast<uint32_t>(img.height));  // positive: rows stored bottom-up
  put16(26, 1);                                  // planes
  put16(28, 8);                                  // bits per pixel
  put32(30, 0);                                  // no compression
  put32(34, imageSize);
  put32(38, 2835);  // 72 dpi
  put32(42, 2835);
  put32(46, 256);  // colours in the palette
  put32(50, 256);
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t* e = p + kFileHeader + kInfoHeader + i * 4;
    e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
  }
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* src = img.pixels.data() + static_cast<size_t>(y) * img.width;
    uint8_t* dst = p + kOffset + static_cast<size_t>(img.height - 1 - y) * stride;
    std::copy(src, src + img.width, dst);
  }
  return out;
}

std::string Base64(bytes::View data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace varkoll::codec::qrcode
