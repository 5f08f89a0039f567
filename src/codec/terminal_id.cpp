/*
 * Validates and stores a fiscal terminal identity of exactly TerminalID::kSize bytes: two capital
 * ASCII letters, then packed decimal digits. The text parser turns its 14 characters into those
 * bytes, keeping the letters and hex-decoding the rest, and hands them to the byte constructor.
 * That constructor does every content check, so both paths accept the same identities, and String
 * reverses the text conversion.
 */
#include "codec/terminal_id.h"

#include <algorithm>

#include "codec/bcd/bcd.h"
#include "codec/text_form.h"
#include "hex/hex.h"

namespace varkoll::codec {

namespace {
bool IsCapital(uint8_t c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

tl::expected<TerminalID, errors::Error> NewTerminalID(bytes::View data) {
  if (data.size() != TerminalID::kSize) {
    return tl::unexpected(errors::Wrapf(ErrBadTerminalID, "bad terminal id value size %v, it should be %v",
                                        data.size(), TerminalID::kSize));
  }
  if (!IsCapital(data[0]) || !IsCapital(data[1])) {
    return tl::unexpected(errors::Wrapf(ErrBadTerminalID, "bad terminal id value %x", data));
  }
  // The six bytes after the letters go to the BCD check, and its error is wrapped with the whole
  // value in hexadecimal.
  if (auto err = bcd::CheckBCD(data.subspan(2))) {
    return tl::unexpected(errors::Wrapf(err, "bad terminal id value %x", data));
  }
  TerminalID id;
  std::copy(data.begin(), data.end(), id.b_.begin());
  return id;
}

tl::expected<TerminalID, errors::Error> NewTerminalIDFromString(std::string_view text) {
  if (text.size() != TerminalID::kTextSize) {
    return tl::unexpected(errors::Wrapf(ErrBadTerminalID, "bad terminal id string value %v, it should be %v",
                                        text.size(), TerminalID::kTextSize));
  }
  // The letters are not checked here: "ab" followed by 12 digits decodes, and NewTerminalID then
  // refuses it for its lower-case letters.
  auto digits = hex::Decode(text.substr(2));
  if (!digits) {
    return tl::unexpected(
        errors::Wrapf(errors::New(digits.error()), "bad terminal id string value %v", text));
  }
  bytes::Bytes raw = bytes::Concat(bytes::FromString(text.substr(0, 2)), *digits);
  return NewTerminalID(raw);
}

std::string TerminalID::String() const {
  // For example, the bytes 'A', 'B', 01, 23, 45, 67, 89, 01 print as AB012345678901.
  return std::string(b_.begin(), b_.begin() + 2) + hex::Encode(bytes::View(b_).subspan(2));
}

void TerminalID::Format(fmt::State& st, char verb) const { FormatTextForm(st, verb, String(), b_); }

}  // namespace varkoll::codec
