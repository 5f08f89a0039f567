/*
 * Turns a receipt's terminal id, sequence, code and sign into a URL filled in from a placeholder
 * template and, when enabled, into a QR code. NewGenerator checks the settings once. Generate then
 * encodes the URL as a matrix. It either returns the result as text or as base64 image data, or
 * saves it under a path built from the same placeholders and returns an empty string.
 */
#include "codec/qrcode/qrcode.h"

#include <string_view>
#include <utility>

#include "codec/qrcode/render.h"
#include "fileio/fileio.h"
#include "logger/logger.h"

namespace varkoll::codec::qrcode {

const errors::Error ErrBadUrl = errors::New("bad url");
const errors::Error ErrBadFormat = errors::New("bad format");
const errors::Error ErrBadSize = errors::New("bad size");

namespace {

// These are the accepted image sizes, both limits included. A bmp may also take size zero.
constexpr uint32_t kMinSize = 16;
constexpr uint32_t kMaxSize = 300;

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Writes data to a temporary file beside path and renames it over path, so that a reader
// never sees half an image. The image is for everyone to read, whatever the umask; it is
// written on the sale's path, which does not wait for the disk to sync it.
errors::Error SaveFile(const std::string& path, std::string_view data) {
  return fileio::ReplaceFile(path, bytes::AsView(data), {.mode = 0644, .exactMode = true, .sync = false});
}

class generator final : public Generator {
 public:
  generator(bool generate, std::string url, std::string format, uint32_t size, std::string savePath)
      : generate_(generate),
        url_(std::move(url)),
        format_(std::move(format)),
        size_(size),
        savePath_(std::move(savePath)) {}

  std::string Url(const std::string& terminalID, const std::string& receiptSeq, const std::string& code,
                  const std::string& sign) const override {
    // terminalID and receiptSeq are filled in first, then code, then sign, so a {sign} inside the
    // code text would also be replaced.
    std::string s = ReplaceAll(ReplaceAll(url_, "{terminalID}", terminalID), "{receiptSeq}", receiptSeq);
    std::string c = code;
    // For templates that contain kCheckSiteHost but no &s={sign}, the sign is appended to the
    // code. For example, code "C1" with sign "S9" fills {code} with "C1&s=S9".
    if (url_.find(kCheckSiteHost) != std::string::npos && url_.find("&s={sign}") == std::string::npos) {
      c += "&s=" + sign;
      logger::Trace("temporary fix url");
    }
    return ReplaceAll(ReplaceAll(std::move(s), "{code}", c), "{sign}", sign);
  }

  std::string Generate(const std::string& terminalID, const std::string& receiptSeq, const std::string& code,
                       const std::string& sign) const override {
    // A disabled generator returns an empty string without building the URL.
    if (!generate_) return "";
    const std::string url = Url(terminalID, receiptSeq, code, sign);
    std::string path;
    // For example, savePath_ "/q/{terminalID}-{receiptSeq}" with format png, terminal T1 and
    // sequence 7 gives "/q/T1-7.png".
    if (!savePath_.empty()) {
      path = ReplaceAll(ReplaceAll(savePath_, "{terminalID}", terminalID), "{receiptSeq}", receiptSeq) + "." +
             format_;
    }
    auto matrix = EncodeMatrix(url);
    if (!matrix) {
      logger::Errorf("error creating qrcode of url: %v, size: %v: error: %v", url, size_, matrix.error());
      return "";
    }
    // The matrix is printed to the log only at trace level.
    if (logger::GetLevel() >= logger::kTrace) logger::Print(LogText(*matrix));

    if (format_ == "txt") {
      std::string text = Text(*matrix);
      // Text is returned only when there is no save path. After saving, the caller gets an empty
      // string.
      if (path.empty()) return text;
      Save(path, url, text);
      return "";
    }
    bytes::Bytes image;
    if (format_ == "png") {
      auto png = EncodePNG(*matrix, size_);
      if (!png) {
        logger::Errorf("error encoding png: %v", png.error());
        return "";
      }
      image = std::move(*png);
    } else {
      // Any format other than png reaches this branch as bmp, since NewGenerator accepts only png,
      // bmp and txt for an enabled generator.
      image = EncodeBMP(*matrix, size_);
    }
    if (!path.empty()) {
      Save(path, url, bytes::AsString(image));
      return "";
    }
    std::string b64 = Base64(image);
    logger::Tracef("qrcode64: data:image/%v;base64,%v", format_, b64);
    return b64;
  }

 private:
  // A failed save is only logged, so Generate still returns an empty string.
  void Save(const std::string& path, const std::string& url, std::string_view data) const {
    if (auto err = SaveFile(path, data)) {
      logger::Errorf("error saving qrcode to file of url: %v, size: %v: error: %v", url, size_, err);
    }
  }

  bool generate_;
  std::string url_;
  std::string format_;
  uint32_t size_;
  std::string savePath_;
};

}  // namespace

tl::expected<std::unique_ptr<Generator>, errors::Error> NewGenerator(bool generate, std::string url,
                                                                     std::string format, uint32_t size,
                                                                     std::string savePath) {
  // Settings are checked only when generation is on. A disabled generator is built from any
  // values, since Generate returns before using them.
  if (generate) {
    if (url.empty()) return tl::unexpected(errors::Wrapf(ErrBadUrl, "qrcode generator url is empty"));
    if (format.empty())
      return tl::unexpected(errors::Wrapf(ErrBadFormat, "qrcode generator format is empty"));
    if (format != "png" && format != "bmp" && format != "txt") {
      return tl::unexpected(
          errors::Wrapf(ErrBadFormat, "qrcode generator illegal format, png, bmp or txt accepted"));
    }
    // Size zero is allowed only for bmp. Every other size must lie from 16 to 300.
    const bool bmpModules = size == 0 && format == "bmp";
    if (!bmpModules && (size < kMinSize || size > kMaxSize)) {
      return tl::unexpected(errors::Wrapf(ErrBadSize, "qrcode generator illegal size"));
    }
  }
  return std::make_unique<generator>(generate, std::move(url), std::move(format), size, std::move(savePath));
}

}  // namespace varkoll::codec::qrcode
