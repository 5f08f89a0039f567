// Package qrcode: the receipt-check address of a registered receipt and its QR code.
//
// A `Generator` fills the configured URL template with the receipt's terminal id, sequence
// number, time code and fiscal sign, and renders the address as a PNG or BMP image (base64)
// or as text, or saves it to a file. Rendering failures are logged, never returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "errors/errors.h"

namespace varkoll::codec::qrcode {

extern const errors::Error ErrBadUrl;     // "bad url"
extern const errors::Error ErrBadFormat;  // "bad format"
extern const errors::Error ErrBadSize;    // "bad size"

// Host of the tax authority's receipt-check site; its addresses must carry the sign.
inline constexpr const char kCheckSiteHost[] = "ofd.soliq.uz";

class Generator {
 public:
  virtual ~Generator() = default;
  // The QR code of Url's address: base64 of the image, or the symbol text for "txt"; empty
  // when generation is off, when the result was saved to a file, or on failure.
  virtual std::string Generate(const std::string& terminalID, const std::string& receiptSeq,
                               const std::string& code, const std::string& sign) const = 0;
  // The filled URL template; never fails.
  virtual std::string Url(const std::string& terminalID, const std::string& receiptSeq,
                          const std::string& code, const std::string& sign) const = 0;
};

// Checks the settings only when generate is on. format is "png", "bmp" or "txt"; size is
// 16 to 300 pixels, or 0 for "bmp" (one pixel per module); savePath is empty or a file path
// template without extension ("{terminalID}" and "{receiptSeq}" are filled in).
tl::expected<std::unique_ptr<Generator>, errors::Error> NewGenerator(bool generate, std::string url,
                                                                     std::string format, uint32_t size,
                                                                     std::string savePath);

}  // namespace varkoll::codec::qrcode
