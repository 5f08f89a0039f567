// The QR symbol as a module matrix and its renderings: log text, "txt" text, black and white
// images as PNG and BMP, and base64. Kept apart from the generator so that tests can feed any
// matrix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::codec::qrcode {

// Modules of the symbol with its quiet zone, row by row; true is dark.
class Matrix {
 public:
  Matrix() = default;
  Matrix(int width, std::vector<bool> dark) : width_(width), dark_(std::move(dark)) {}
  int Width() const { return width_; }
  bool Dark(int x, int y) const { return dark_[static_cast<size_t>(y) * width_ + x]; }

 private:
  int width_ = 0;
  std::vector<bool> dark_;
};

// Modules of quiet zone added on every side of the symbol.
inline constexpr int kQuietZone = 4;

// The symbol of text at error-correction level M, 8-bit mode, letter case kept, the smallest
// version that holds it, with the quiet zone.
tl::expected<Matrix, errors::Error> EncodeMatrix(const std::string& text);

// Two module rows per line for the log, each line ending in a line break.
std::string LogText(const Matrix& m);
// One line per module row, two characters per module.
std::string Text(const Matrix& m);

// An 8-bit grey image, rows top to bottom; 0 is black, 255 white.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The images of a matrix are square, N = max(size, width) pixels a side (size 0: one pixel per
// module), pixel (x, y) showing module (x*r, y*r) rounded down, r = width/N as a double; dark
// modules black, light ones white.

// That image whole, in memory. The encoders below draw the same pixels row by row instead,
// without an image-sized buffer: this one is their reference for tests and benchmarks.
GreyImage Render(const Matrix& m, uint32_t size);

// A 1-bit grey PNG of the image in one pass at the fastest compression.
tl::expected<std::vector<uint8_t>, errors::Error> EncodePNG(const Matrix& m, uint32_t size);
// An 8-bit BMP of the image with a grey palette, rows bottom-up.
std::vector<uint8_t> EncodeBMP(const Matrix& m, uint32_t size);

// Standard base64 with padding.
std::string Base64(bytes::View data);

}  // namespace varkoll::codec::qrcode
