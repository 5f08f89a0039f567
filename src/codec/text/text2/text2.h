// Package text2: the receipt item code page of 256 characters (Cyrillic and Latin letters
// of the national alphabets, digits, punctuation, Roman numerals, unit, currency and
// mathematical signs). The space is E6 and the digits B6 to BF; the full stop, the grave
// accent and the control characters have no byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/text/text.h"

namespace varkoll::codec::text::text2 {

// The code point of each byte value; all 256 are distinct.
extern const std::array<char32_t, 256> kCodePage;

class TextCodecV2 final : public TextCodec {
 public:
  std::string Decode(bytes::View data) const override;
  bytes::Bytes Encode(std::string_view text) const override;
};

std::unique_ptr<TextCodec> NewTextCodec();

}  // namespace varkoll::codec::text::text2
