#include "codec/qrcode/render.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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

// The square image of a matrix: N pixels a side, N being the size raised to the matrix width
// (size 0 gives one pixel per module), and the module each pixel row or column shows.
class Scale {
 public:
  Scale(int width, uint32_t size)
      : width_(width),
        pixels_(static_cast<int>(std::max<int64_t>(size, width))),
        // One ratio for all pixels: integer i*w/n rounds differently at some module borders.
        ratio_(pixels_ > 0 ? static_cast<double>(width) / pixels_ : 0) {}
  int Pixels() const { return pixels_; }
  // i * r rounded down (the cast truncates, and i * r is never negative).
  int ModuleOf(int i) const { return std::min(width_ - 1, static_cast<int>(i * ratio_)); }
  // Whether pixel row or column i shows the same module as the one before it.
  bool Repeats(int i) const { return i > 0 && ModuleOf(i) == ModuleOf(i - 1); }

 private:
  int width_;
  int pixels_;
  double ratio_;
};

// The image row of module row y, 8 pixels a byte, the first pixel in the high bit, 1 for
// white; the bits after the last pixel stay 0.
void PackRow(const Matrix& m, const Scale& s, int y, uint8_t* row, size_t stride) {
  std::fill(row, row + stride, uint8_t{0});
  for (int x = 0; x < s.Pixels(); ++x) {
    if (!m.Dark(s.ModuleOf(x), y)) row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
  }
}

// Every libpng call that can fail runs in here. libpng reports a failure by a longjmp back
// to the setjmp below, through its own C frames and our callbacks; none of them, and not
// this one, holds a local with a destructor, so the jump skips none. Whatever owns memory
// (the png struct, the row, the output) lives in the caller, which the jump never leaves.
// libpng copies each row it is given, so one row buffer serves the whole image: it is packed
// again only where the module row changes.
bool WriteScaledRows(png_structp png, png_infop info, PngSink* sink, const Matrix& m, const Scale& s,
                     uint8_t* row, size_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int n = s.Pixels();
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(n), static_cast<png_uint_32>(n), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Black and white rows that repeat whole: deflate finds them at once, filters add nothing.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, Z_BEST_SPEED);
  // Deflate's state is made and freed on every call, and the allocator returns its pages to
  // the system each time. The default memLevel 8 gives it a 64 KB hash table and 64 KB of
  // pending buffer; level 6 gives 16 KB and 16 KB, ample for images a few KB compressed.
  png_set_compression_mem_level(png, 6);
  png_write_info(png, info);
  for (int y = 0; y < n; ++y) {
    if (!s.Repeats(y)) PackRow(m, s, s.ModuleOf(y), row, stride);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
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
  const Scale s(m.Width(), size);
  const int n = s.Pixels();
  GreyImage img{n, n, std::vector<uint8_t>(static_cast<size_t>(n) * n)};
  for (int y = 0; y < n; ++y) {
    uint8_t* row = img.pixels.data() + static_cast<size_t>(y) * n;
    if (s.Repeats(y)) {
      std::copy(row - n, row, row);  // the same module row again
      continue;
    }
    for (int x = 0; x < n; ++x) row[x] = m.Dark(s.ModuleOf(x), s.ModuleOf(y)) ? 0 : 255;
  }
  return img;
}

tl::expected<std::vector<uint8_t>, errors::Error> EncodePNG(const Matrix& m, uint32_t size) {
  const Scale s(m.Width(), size);
  const size_t stride = (static_cast<size_t>(s.Pixels()) + 7) / 8;
  std::vector<uint8_t> row(stride);
  std::vector<uint8_t> out;
  out.reserve(4096);
  PngSink sink{&out};
  PngWriteStruct writer(&sink);
  if (!writer.Ok()) return tl::unexpected(errors::FromErrno(ENOMEM));
  if (!WriteScaledRows(writer.png(), writer.info(), &sink, m, s, row.data(), stride)) {
    return tl::unexpected(errors::Errorf("%v", std::string(sink.message)));
  }
  return out;
}

std::vector<uint8_t> EncodeBMP(const Matrix& m, uint32_t size) {
  const Scale s(m.Width(), size);
  const int n = s.Pixels();
  constexpr uint32_t kFileHeader = 14, kInfoHeader = 40, kPalette = 256 * 4;
  constexpr uint32_t kOffset = kFileHeader + kInfoHeader + kPalette;
  const uint32_t stride = (static_cast<uint32_t>(n) + 3) & ~3u;
  const uint32_t imageSize = stride * static_cast<uint32_t>(n);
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
  put32(18, static_cast<uint32_t>(n));
  put32(22, static_cast<uint32_t>(n));  // positive: rows stored bottom-up
  put16(26, 1);                         // planes
  put16(28, 8);                         // bits per pixel
  put32(30, 0);                         // no compression
  put32(34, imageSize);
  put32(38, 2835);  // 72 dpi
  put32(42, 2835);
  put32(46, 256);  // colours in the palette
  put32(50, 256);
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t* e = p + kFileHeader + kInfoHeader + i * 4;
    e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
  }
  // Drawn straight into the file, each palette index its grey level; image row y is stored
  // row n-1-y, so a repeated module row copies the stored row after it.
  for (int y = 0; y < n; ++y) {
    uint8_t* dst = p + kOffset + static_cast<size_t>(n - 1 - y) * stride;
    if (s.Repeats(y)) {
      std::copy(dst + stride, dst + stride + n, dst);
      continue;
    }
    for (int x = 0; x < n; ++x) dst[x] = m.Dark(s.ModuleOf(x), s.ModuleOf(y)) ? 0 : 255;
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
