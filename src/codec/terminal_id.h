// The fiscal identity of a drive: two capital letters and 12 digits in six bytes of
// ordinary packed decimal; its text form has 14 characters (AB012345678901).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/codec.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec {

class TerminalID {
 public:
  static constexpr size_t kSize = 8;
  static constexpr size_t kTextSize = 14;

  // The two letters, then bytes 2 to 7 as lower-case hexadecimal.
  std::string String() const;
  bool Equals(const TerminalID& other) const { return b_ == other.b_; }
  // False when other is absent.
  bool Equals(const std::optional<TerminalID>& other) const { return other && Equals(*other); }
  bool operator==(const TerminalID& other) const { return Equals(other); }
  // The 8 bytes themselves.
  bytes::View Bytes() const { return b_; }

  // %v %s the text, %q quoted, %x %X the hexadecimal of the text; other verbs the bytes.
  void Format(fmt::State& st, char verb) const;

 private:
  friend tl::expected<TerminalID, errors::Error> NewTerminalID(bytes::View data);
  std::array<uint8_t, kSize> b_{};
};

// Exactly 8 bytes: two letters 'A' to 'Z', then 12 decimal digits (copied).
tl::expected<TerminalID, errors::Error> NewTerminalID(bytes::View data);
// 14 characters: two letters and 12 digits.
tl::expected<TerminalID, errors::Error> NewTerminalIDFromString(std::string_view text);

}  // namespace varkoll::codec
