// Package text: the contract of a receipt text codec, which converts between the system's
// UTF-8 text and a single-byte code page.
#pragma once

#include <string>
#include <string_view>

#include "bytes/bytes.h"

namespace varkoll::codec::text {

class TextCodec {
 public:
  virtual ~TextCodec() = default;
  // Code-page bytes to UTF-8; never fails.
  virtual std::string Decode(bytes::View data) const = 0;
  // UTF-8 to code-page bytes; characters without a byte are dropped; never fails.
  virtual bytes::Bytes Encode(std::string_view text) const = 0;
};

}  // namespace varkoll::codec::text
