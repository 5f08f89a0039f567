#include "codec/qrcode/render.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "bytes/bytes.h"

namespace varkoll::codec::qrcode {
namespace {

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

// Frees what libpng allocated for an image when the write returns.
class PngImage {
 public:
  explicit PngImage(const GreyImage& img) {
    image_.version = PNG_IMAGE_VERSION;
    image_.width = static_cast<png_uint_32>(img.width);
    image_.height = static_cast<png_uint_32>(img.height);
    image_.format = PNG_FORMAT_GRAY;
  }
  ~PngImage() { png_image_free(&image_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  png_image* get() { return &image_; }
  errors::Error Failure() const { return errors::Errorf("%v", std::string(image_.message)); }

 private:
  png_image image_{};
};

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
  PngImage image(img);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(image.get(), nullptr, &size, 0, img.pixels.data(), 0, nullptr)) {
    return tl::unexpected(image.Failure());
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(image.get(), out.data(), &size, 0, img.pixels.data(), 0, nullptr)) {
    return tl::unexpected(image.Failure());
  }
  out.resize(size);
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
