/*
 * Converts bytes to and from hexadecimal text. AppendTo does the encoding for both Encode
 * variants, choosing a digit table by case. Decode parses pairs of digits through DigitValue and
 * turns the first bad character into an error text made by InvalidByte.
 */
#include "hex/hex.h"

#include <cstdio>

namespace varkoll::hex {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

// Maps one hex digit of either case to 0..15, so 'B' gives 11. Any other character gives -1, which
// Decode reads as invalid.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string InvalidByte(unsigned char c) {
  char buf[40];
  // Printable ASCII is shown beside its code, so 'g' gives "invalid byte: U+0067 'g'". Other bytes
  // show only the code, which fits easily in the 40-byte buffer.
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
  }
  return buf;
}

}  // namespace

void AppendTo(std::string& out, std::span<const uint8_t> data, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  out.reserve(out.size() + data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first: 0xA7 gives 'a' and then '7'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
}

std::string Encode(std::span<const uint8_t> data) {
  std::string out;
  AppendTo(out, data, false);
  return out;
}

std::string EncodeUpper(std::span<const uint8_t> data) {
  std::string out;
  AppendTo(out, data, true);
  return out;
}

tl::expected<std::vector<uint8_t>, std::string> Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = DigitValue(text[i]);
    if (hi < 0) return tl::unexpected(InvalidByte(static_cast<unsigned char>(text[i])));
    int lo = DigitValue(text[i + 1]);
    if (lo < 0) return tl::unexpected(InvalidByte(static_cast<unsigned char>(text[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A single leftover digit remains. A bad character there is reported before the odd length, so
  // "abg" reports 'g' rather than the length.
  if (i < text.size()) {
    if (DigitValue(text[i]) < 0) return tl::unexpected(InvalidByte(static_cast<unsigned char>(text[i])));
    return tl::unexpected(std::string("odd length hex string"));
  }
  return out;
}

}  // namespace varkoll::hex
