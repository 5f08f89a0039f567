/*
 * Tests the QR generator made by NewGenerator. It covers the setting checks and their error texts,
 * the disabled generator, placeholder filling in Url, and the Generate output for png, bmp and
 * txt, compared with EncodeMatrix, Render and Text. Without a save path, Generate returns base64
 * image data. When it saves to a file, or fails, it returns an empty string, and failures are only
 * logged. Small helpers decode base64 and read files. The last test asks zbarimg to read the
 * images back when that tool is installed.
 */
#include "codec/qrcode/qrcode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "codec/qrcode/render.h"
#include "testutil.h"

namespace varkoll::codec::qrcode {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

// 20 bytes without digit runs: a symbol of 25 modules, 33 with the quiet zone.
constexpr char kShortUrl[] = "https://example.org/";

// Records a non-fatal failure with the error text and returns null when the settings are refused.
std::unique_ptr<Generator> Make(bool generate, std::string url, std::string format, uint32_t size,
                                std::string savePath = "") {
  auto g = NewGenerator(generate, std::move(url), std::move(format), size, std::move(savePath));
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : nullptr;
}

// Takes 6 bits per character and emits a byte once 8 are held, stopping at '='. For example,
// "Zg==" gives 25 and 32, which is 12 bits, and emits 0x66 'f'. High bits shift out of acc, but
// only the low eight of acc >> bits are kept.
std::vector<uint8_t> Unbase64(const std::string& s) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QRGenerator, SettingChecks) {
  struct {
    std::string url, format;
    uint32_t size;
    const errors::Error* want;  // null: accepted
    const char* message;
  } cases[] = {
      {"", "png", 100, &ErrBadUrl, "qrcode generator url is empty"},
      {"u", "", 100, &ErrBadFormat, "qrcode generator format is empty"},
      {"", "", 0, &ErrBadUrl, "qrcode generator url is empty"},
      {"u", "PNG", 100, &ErrBadFormat, "qrcode generator illegal format, png, bmp or txt accepted"},
      {"u", "jpg", 100, &ErrBadFormat, "qrcode generator illegal format, png, bmp or txt accepted"},
      {"u", "png", 15, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "png", 301, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "png", 0, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "txt", 0, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "txt", 301, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "bmp", 15, &ErrBadSize, "qrcode generator illegal size"},
      {"u", "png", 16, nullptr, ""},
      {"u", "png", 300, nullptr, ""},
      {"u", "bmp", 0, nullptr, ""},
      {"u", "txt", 16, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto g = NewGenerator(true, c.url, c.format, c.size, "");
    if (c.want == nullptr) {
      EXPECT_TRUE(g) << c.format << " " << c.size;
      continue;
    }
    ASSERT_FALSE(g) << c.format << " " << c.size;
    EXPECT_TRUE(errors::Is(g.error(), *c.want));
    // The full form is the message line followed by the cause text indented by two spaces.
    EXPECT_EQ(fmt::Sprintf("%+v", g.error()), fmt::Sprintf("%v\n  %v\n", c.message, c.want->Text()));
  }
}

TEST(QRGenerator, OffChecksNothingAndMakesNothing) {
  // With generation off, empty settings are accepted and both Generate and Url return an empty
  // string.
  auto g = Make(false, "", "", 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Generate("AA123456789012", "1", "20240102030405", "abcdef"), "");
  EXPECT_EQ(g->Url("AA123456789012", "1", "20240102030405", "abcdef"), "");
}

TEST(QRGenerator, UrlFillsEveryPlaceholder) {
  auto g =
      Make(false, "https://x.example/{terminalID}/{receiptSeq}?c={code}&s={sign}&again={terminalID}", "", 0);
  // Every occurrence of a placeholder is replaced, including the repeated {terminalID}. Values go
  // in as given, with no escaping of the space or '&'.
  EXPECT_EQ(g->Url("AA 1", "7", "2024&x", "ff00"), "https://x.example/AA 1/7?c=2024&x&s=ff00&again=AA 1");
}

// For the check site host, a URL without {sign} still gets &s=<sign> appended, with a trace log
// line. With the placeholder present, the result is the same.
TEST(QRGenerator, UrlOfCheckSiteAlwaysCarriesTheSign) {
  const std::string base =
      std::string("https://") + kCheckSiteHost + "/check?t={terminalID}&r={receiptSeq}&c={code}";
  auto without = Make(false, base, "", 0);
  LogCapture log(logger::kTrace);
  EXPECT_EQ(without->Url("UZ123", "42", "20240102030405", "0a0b"),
            std::string("https://") + kCheckSiteHost + "/check?t=UZ123&r=42&c=20240102030405&s=0a0b");
  EXPECT_NE(log.Text().find("temporary fix url"), std::string::npos);

  auto with = Make(false, base + "&s={sign}", "", 0);
  EXPECT_EQ(with->Url("UZ123", "42", "20240102030405", "0a0b"),
            std::string("https://") + kCheckSiteHost + "/check?t=UZ123&r=42&c=20240102030405&s=0a0b");
}

TEST(QRGenerator, PNGIsBase64OfTheImageRaisedToTheSymbolWidth) {
  // Size 16 is below the 33-module symbol, so the image is raised to 33 by 33.
  auto g = Make(true, kShortUrl, "png", 16);
  LogCapture log(logger::kTrace);
  const std::string b64 = g->Generate("", "", "", "");
  ASSERT_FALSE(b64.empty());
  const GreyImage img = testing::ReadPNG(Unbase64(b64));
  EXPECT_EQ(img.width, 33);
  EXPECT_EQ(img.height, 33);
  auto m = EncodeMatrix(kShortUrl);
  ASSERT_TRUE(m);
  EXPECT_EQ(img.pixels, Render(*m, 33).pixels);
  const std::string text = log.Text();
  EXPECT_NE(text.find("qrcode64: data:image/png;base64," + b64), std::string::npos);
  // The log picture: first line all light pairs, last line the odd light row.
  std::string light, lastRow;
  for (int i = 0; i < 33; ++i) {
    light += "\u2588";
    lastRow += "\u2580";
  }
  EXPECT_EQ(text.find(light + "\n"), 0u);
  EXPECT_NE(text.find("\n" + lastRow + "\n"), std::string::npos);
}

TEST(QRGenerator, BMPOfSizeZeroHasOnePixelPerModule) {
  auto g = Make(true, kShortUrl, "bmp", 0);
  const GreyImage img = testing::ReadBMP(Unbase64(g->Generate("", "", "", "")));
  auto m = EncodeMatrix(kShortUrl);
  ASSERT_TRUE(m);
  ASSERT_EQ(img.width, 33);
  ASSERT_EQ(img.height, 33);
  for (int y = 0; y < 33; ++y) {
    // A size of 0 maps each module to one pixel: 0 for dark, 255 for light.
    for (int x = 0; x < 33; ++x) ASSERT_EQ(img.pixels[y * 33 + x], m->Dark(x, y) ? 0 : 255) << x << "," << y;
  }
}

TEST(QRGenerator, TxtIsTheSymbolText) {
  auto g = Make(true, kShortUrl, "txt", 100);
  auto m = EncodeMatrix(kShortUrl);
  ASSERT_TRUE(m);
  EXPECT_EQ(g->Generate("", "", "", ""), Text(*m));
}

TEST(QRGenerator, TooLongUrlIsLoggedNotReturned) {
  // 3000 bytes do not fit in a symbol, so Generate returns an empty string and only logs the
  // error.
  auto g = Make(true, std::string(3000, 'a'), "png", 100);
  LogCapture log(logger::kError);
  EXPECT_EQ(g->Generate("", "", "", ""), "");
  EXPECT_NE(log.Text().find("error creating qrcode of url: "), std::string::npos);
}

TEST(QRGenerator, SavesUnderTheFilledTemplate) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* format : {"bmp", "png", "txt"}) {
    // The template's placeholders are filled and the format is appended as the extension. Each
    // file is created with mode 0644. Saving makes Generate return an empty string.
    auto g = Make(true, kShortUrl, format, 100, dir.path() + "/{terminalID}-{receiptSeq}");
    EXPECT_EQ(g->Generate("AA000000000001", "17", "c", "s"), "") << format;
    const std::string path = dir.path() + "/AA000000000001-17." + format;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto m = EncodeMatrix(kShortUrl);
    ASSERT_TRUE(m);
    if (std::string(format) == "txt") {
      EXPECT_EQ(ReadFile(path), Text(*m));
    }
    if (std::string(format) == "bmp") {
      const auto bmp = EncodeBMP(*m, 100);
      EXPECT_EQ(ReadFile(path), std::string(bmp.begin(), bmp.end()));
    }
  }
  // Only the three images are left: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(QRGenerator, SaveFailureIsLogged) {
  // The directory does not exist, so the save fails. The logged line names the URL and the size.
  auto g = Make(true, kShortUrl, "png", 100, "/nonexistent-dir/qr");
  LogCapture log(logger::kError);
  EXPECT_EQ(g->Generate("", "", "", ""), "");
  EXPECT_NE(log.Text().find("error saving qrcode to file of url: https://example.org/, size: 100: error: "),
            std::string::npos);
}

constexpr char kCheckUrl[] = "https://ofd.example/check?t=AB123&r=9&c=20240102&s=Case";

// Sizes from the smallest to the largest allowed, most of them not a multiple of 8 or 4, so
// that rows of the 1-bit PNG and of the BMP end in padding.
constexpr uint32_t kPNGSizes[] = {16, 41, 100, 121, 255, 299, 300};

TEST(QRGenerator, PNGAndBMPShowTheRenderedPixelsAtEverySize) {
  auto m = EncodeMatrix(kCheckUrl);
  ASSERT_TRUE(m);
  // 41 modules exceed the smallest size of 16, which covers the raised image path.
  ASSERT_EQ(m->Width(), 41);  // version 4 and the quiet zone: size 16 is raised to 41
  for (const char* format : {"png", "bmp"}) {
    for (uint32_t size : kPNGSizes) {
      auto g = Make(true, kCheckUrl, format, size);
      const std::vector<uint8_t> data = Unbase64(g->Generate("", "", "", ""));
      const GreyImage img = std::string(format) == "png" ? testing::ReadPNG(data) : testing::ReadBMP(data);
      // The expected side is max(size, 41): 16 gives 41, and 300 stays 300.
      const int n = std::max<int>(static_cast<int>(size), m->Width());
      ASSERT_EQ(img.width, n) << format << " " << size;
      ASSERT_EQ(img.height, n) << format << " " << size;
      EXPECT_EQ(img.pixels, Render(*m, size).pixels) << format << " " << size;
    }
  }
}

// A real reader gives the URL back from both image forms.
TEST(QRGenerator, ZbarReadsPNGAndBMP) {
  // GTEST_SKIP returns from the test, so nothing below runs without the tool.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg not installed";
  ScratchDir dir;
  // Size 0 is tried only for bmp, because png refuses it.
  std::vector<std::pair<const char*, uint32_t>> cases = {{"bmp", 0}};
  for (uint32_t size : kPNGSizes) {
    cases.emplace_back("png", size);
    cases.emplace_back("bmp", size);
  }
  for (auto [format, size] : cases) {
    auto g = Make(true, kCheckUrl, format, size, dir.path() + "/qr");
    ASSERT_EQ(g->Generate("", "", "", ""), "");
    const std::string out = dir.path() + "/out.txt";
    // The file is qr.<format>, since the template has no placeholders and only the extension is
    // added. zbarimg --raw ends its output with a newline, which the comparison includes.
    const std::string cmd =
        "zbarimg --quiet --raw " + dir.path() + "/qr." + format + " > " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << format << " " << size;
    EXPECT_EQ(ReadFile(out), std::string(kCheckUrl) + "\n") << format << " " << size;
  }
}

}  // namespace
}  // namespace varkoll::codec::qrcode
