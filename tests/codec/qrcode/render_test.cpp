#include "codec/qrcode/render.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bytes/bytes.h"
#include "fmt/fmt.h"
#include "testutil.h"

namespace varkoll::codec::qrcode {
namespace {

// Builds a matrix from rows of '#' (dark) and '.' (light).
Matrix FromRows(const std::vector<std::string>& rows) {
  std::vector<bool> dark;
  for (const auto& r : rows) {
    for (char c : r) dark.push_back(c == '#');
  }
  return Matrix(static_cast<int>(rows.size()), std::move(dark));
}

// A 3x3 matrix covers every pair of the log text plus the odd last row.
const std::vector<std::string> kSmall = {
    "#.#",
    "#..",
    ".#.",
};

TEST(QRRender, LogTextPairsRowsAndEndsWithOddRow) {
  // Column pairs (upper, lower): (#,#) (.,.) (#,.) then last row . # .
  EXPECT_EQ(LogText(FromRows(kSmall)), " \u2588\u2584\n\u2580 \u2580\n");
  // Two full rows give one line per pair and no odd row.
  EXPECT_EQ(LogText(FromRows({".#", "#."})), "\u2580\u2584\n");
}

TEST(QRRender, TextHasTwoCharactersPerModule) {
  EXPECT_EQ(Text(FromRows(kSmall)),
            "\u2588\u2588  \u2588\u2588\n"
            "\u2588\u2588    \n"
            "  \u2588\u2588  \n");
}

TEST(QRRender, RenderUsesTheFloatingPointRatio) {
  // W=33, N=121: x=55 maps to 55*(33/121.0) = 14.999.. -> module 14; integer 55*33/121 gives 15.
  std::vector<std::string> rows(33, std::string(33, '.'));
  for (auto& r : rows) r[14] = '#';
  const GreyImage img = Render(FromRows(rows), 121);
  ASSERT_EQ(img.width, 121);
  ASSERT_EQ(img.height, 121);
  EXPECT_EQ(img.pixels[55], 0);
  EXPECT_EQ(img.pixels[56], 255);
  // Every pixel of the image follows the double-precision rule.
  const double r = 33.0 / 121;
  for (int x = 0; x < 121; ++x) {
    const bool dark = static_cast<int>(x * r) == 14;
    EXPECT_EQ(img.pixels[60 * 121 + x], dark ? 0 : 255) << x;
  }
}

TEST(QRRender, RenderNeverShrinksBelowOnePixelPerModule) {
  const Matrix m = FromRows(kSmall);
  for (uint32_t size : {0u, 1u, 3u}) {
    const GreyImage img = Render(m, size);
    ASSERT_EQ(img.width, 3) << size;
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{0, 255, 0, 0, 255, 255, 255, 0, 255})) << size;
  }
  EXPECT_EQ(Render(m, 7).width, 7);
}

TEST(QRRender, BMPIsGreyPaletteBottomUpPadded) {
  const std::vector<uint8_t> bmp = EncodeBMP(FromRows(kSmall), 0);
  const uint32_t stride = 4, offset = 14 + 40 + 1024;
  ASSERT_EQ(bmp.size(), offset + stride * 3);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  const bytes::View v(bmp);
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(2)), bmp.size());
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(10)), offset);
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(14)), 40u);
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(18)), 3u);
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(22)), 3u);
  EXPECT_EQ(bmp[28], 8);  // bits per pixel
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(30)), 0u);
  EXPECT_EQ(bytes::LittleEndian32(v.subspan(46)), 256u);
  for (int i : {0, 1, 128, 255}) {
    const size_t e = 54 + 4 * i;
    EXPECT_EQ(bmp[e], i);
    EXPECT_EQ(bmp[e + 1], i);
    EXPECT_EQ(bmp[e + 2], i);
    EXPECT_EQ(bmp[e + 3], 0);
  }
  // The last image row comes first; each row is padded with a zero byte to 4 bytes.
  const std::vector<uint8_t> rows(bmp.begin() + offset, bmp.end());
  EXPECT_EQ(rows, (std::vector<uint8_t>{255, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0}));
}

// Rows of 1 bit a pixel pad to whole bytes: widths below, at and past multiples of 8.
TEST(QRRender, PNGIsOneBitGreyOfThePixels) {
  const std::vector<uint8_t> sig{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (uint32_t size : {0u, 7u, 8u, 9u, 20u, 121u, 300u}) {
    const GreyImage img = Render(FromRows(kSmall), size);
    auto png = EncodePNG(FromRows(kSmall), size);
    ASSERT_TRUE(png) << size << ": " << png.error().Text();
    ASSERT_GT(png->size(), 33u) << size;
    EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8), sig) << size;
    const bytes::View ihdr = bytes::View(*png).subspan(16);
    EXPECT_EQ(bytes::BigEndian32(ihdr), static_cast<uint32_t>(img.width)) << size;
    EXPECT_EQ(bytes::BigEndian32(ihdr.subspan(4)), static_cast<uint32_t>(img.height)) << size;
    EXPECT_EQ(ihdr[8], 1) << size;  // bit depth
    EXPECT_EQ(ihdr[9], 0) << size;  // colour type grey
    const GreyImage back = testing::ReadPNG(*png);
    EXPECT_EQ(back.width, img.width) << size;
    EXPECT_EQ(back.height, img.height) << size;
    EXPECT_EQ(back.pixels, img.pixels) << size;
  }
}

// libpng's own refusals of sizes it does not write come back through its longjmp as errors.
TEST(QRRender, PNGRefusesImpossibleImages) {
  struct {
    Matrix m;
    uint32_t size;
  } cases[] = {{Matrix(), 0}, {FromRows(kSmall), 1000001}};
  for (const auto& c : cases) {
    auto png = EncodePNG(c.m, c.size);
    ASSERT_FALSE(png) << c.size;
    EXPECT_EQ(png.error().Text(), "Invalid IHDR data") << c.size;
  }
}

// "" when the images are equal, else where they first differ.
std::string FirstDifference(const GreyImage& got, const GreyImage& want) {
  if (got.width != want.width || got.height != want.height) {
    return fmt::Sprintf("%vx%v, want %vx%v", got.width, got.height, want.width, want.height);
  }
  for (size_t i = 0; i < want.pixels.size(); ++i) {
    if (got.pixels[i] != want.pixels[i]) {
      return fmt::Sprintf("pixel (%v, %v) is %v, want %v", i % want.width, i / want.width, got.pixels[i],
                          want.pixels[i]);
    }
  }
  return "";
}

// The encoders draw row by row, reusing a row where the module row repeats: at every size
// the decoded PNG and BMP, and the whole-image Render, show the pixels the rule gives one by
// one. Symbols of 33 and 41 modules put module borders on byte, word and rounding edges at
// different places; the 3-module matrix covers the smallest widths and size 0.
TEST(QRRender, ImagesFollowTheRuleAtEverySize) {
  auto m33 = EncodeMatrix("https://example.org/");
  auto m41 = EncodeMatrix("https://ofd.example/check?t=AB123&r=9&c=20240102&s=Case");
  ASSERT_TRUE(m33 && m41);
  ASSERT_EQ(m33->Width(), 33);
  ASSERT_EQ(m41->Width(), 41);
  std::vector<std::pair<Matrix, uint32_t>> cases;
  for (uint32_t size = 0; size <= 17; ++size) cases.emplace_back(FromRows(kSmall), size);
  for (const Matrix& m : {*m33, *m41}) {
    cases.emplace_back(m, 0);
    for (uint32_t size = 16; size <= 300; ++size) cases.emplace_back(m, size);
  }
  for (const auto& [m, size] : cases) {
    const std::string at = fmt::Sprintf("width %v, size %v: ", m.Width(), size);
    const GreyImage want = testing::ImageByRule(m, size);
    ASSERT_EQ(FirstDifference(Render(m, size), want), "") << at << "Render";
    auto png = EncodePNG(m, size);
    ASSERT_TRUE(png) << at << png.error().Text();
    ASSERT_EQ(FirstDifference(testing::ReadPNG(*png), want), "") << at << "PNG";
    ASSERT_EQ(FirstDifference(testing::ReadBMP(EncodeBMP(m, size)), want), "") << at << "BMP";
  }
}

TEST(QRRender, Base64StandardWithPadding) {
  struct {
    std::string in, want;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(bytes::FromString(c.in)), c.want) << c.in;
  }
}

TEST(QRRender, EncodeMatrixAddsQuietZone) {
  auto m = EncodeMatrix("https://example.org/");  // 20 bytes: version 2, 25 modules
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Width(), 33);
  for (int i = 0; i < 33; ++i) {
    for (int q = 0; q < kQuietZone; ++q) {
      EXPECT_FALSE(m->Dark(i, q));
      EXPECT_FALSE(m->Dark(q, i));
      EXPECT_FALSE(m->Dark(i, 32 - q));
      EXPECT_FALSE(m->Dark(32 - q, i));
    }
  }
  // The finder pattern's corner module sits right inside the quiet zone.
  EXPECT_TRUE(m->Dark(kQuietZone, kQuietZone));
  // Case is kept: byte mode grows the symbol past what alphanumeric upper-casing would need.
  auto upper = EncodeMatrix("HTTPS://EXAMPLE.ORG/ABCDEFGHIJKLMN");
  auto lower = EncodeMatrix("https://example.org/abcdefghijklmn");
  ASSERT_TRUE(upper && lower);
  EXPECT_LT(upper->Width(), lower->Width());
}

TEST(QRRender, EncodeMatrixRefusesTooLongText) {
  auto m = EncodeMatrix(std::string(3000, 'a'));
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace varkoll::codec::qrcode
