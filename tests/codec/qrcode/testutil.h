// Helpers of the QR tests: PNG and BMP readers, the image rule written out, a scratch folder.
#pragma once

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "codec/qrcode/render.h"
#include "logger/logger.h"
#include "support/log_capture.h"

namespace varkoll::codec::qrcode::testing {

using testsupport::LogCapture;

// Decodes a grey PNG; an empty image on failure.
inline GreyImage ReadPNG(const std::vector<uint8_t>& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  GreyImage out;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return out;
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels = std::move(pixels);
  return out;
}

// Decodes an 8-bit BMP as our encoder writes it (grey palette, bottom-up rows padded with
// zeros to 4 bytes), each pixel its palette grey; an empty image when any of that is off.
inline GreyImage ReadBMP(const std::vector<uint8_t>& data) {
  constexpr size_t kPalette = 14 + 40, kOffset = kPalette + 256 * 4;
  if (data.size() < kOffset || data[0] != 'B' || data[1] != 'M') return {};
  const bytes::View v(data);
  const uint32_t w = bytes::LittleEndian32(v.subspan(18)), h = bytes::LittleEndian32(v.subspan(22));
  const size_t stride = (w + 3) & ~size_t{3};
  if (bytes::LittleEndian32(v.subspan(2)) != data.size() || bytes::LittleEndian32(v.subspan(10)) != kOffset ||
      data[28] != 8 || bytes::LittleEndian32(v.subspan(30)) != 0 || data.size() != kOffset + stride * h) {
    return {};
  }
  GreyImage out{static_cast<int>(w), static_cast<int>(h), std::vector<uint8_t>(size_t{w} * h)};
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = data.data() + kOffset + (h - 1 - y) * stride;
    for (size_t x = 0; x < stride; ++x) {
      if (x >= w) {
        if (row[x] != 0) return {};
        continue;
      }
      const uint8_t* entry = data.data() + kPalette + 4 * size_t{row[x]};
      if (entry[0] != entry[1] || entry[1] != entry[2]) return {};
      out.pixels[y * w + x] = entry[0];
    }
  }
  return out;
}

// The image of a matrix by its definition, one pixel at a time: N = max(size, width) a side,
// pixel (x, y) shows module (floor(x*r), floor(y*r)) with r = width/N in double precision.
inline GreyImage ImageByRule(const Matrix& m, uint32_t size) {
  const int n = std::max(static_cast<int>(size), m.Width());
  const double r = static_cast<double>(m.Width()) / n;
  GreyImage out{n, n, std::vector<uint8_t>(static_cast<size_t>(n) * n)};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const bool dark = m.Dark(static_cast<int>(std::floor(x * r)), static_cast<int>(std::floor(y * r)));
      out.pixels[static_cast<size_t>(y) * n + x] = dark ? 0 : 255;
    }
  }
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrcode-test-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace varkoll::codec::qrcode::testing
