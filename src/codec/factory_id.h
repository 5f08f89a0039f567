// The chip identity of a fiscal drive: the first 18 bytes of the card's CPLC data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/codec.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec {

class FactoryID {
 public:
  static constexpr size_t kSize = 18;

  // Views of the four parts; they share the identifier's storage.
  bytes::View GetBatchNumber() const { return bytes::View(b_).subspan(0, 4); }
  bytes::View GetWaferID() const { return bytes::View(b_).subspan(4, 4); }
  bytes::View GetXY() const { return bytes::View(b_).subspan(8, 4); }
  bytes::View GetGeneratedTime() const { return bytes::View(b_).subspan(12, 6); }

  // 36 lower-case hexadecimal digits.
  std::string String() const;
  bool Equals(const FactoryID& other) const { return b_ == other.b_; }
  bool operator==(const FactoryID& other) const { return Equals(other); }
  // One "%-14s:%x\n" line per part.
  std::string Description() const;
  bytes::View Bytes() const { return b_; }

  // %v %s the text (with + the description follows), %q quoted; other verbs write nothing.
  void Format(fmt::State& st, char verb) const;

 private:
  friend tl::expected<FactoryID, errors::Error> NewFactoryID(bytes::View data);
  std::array<uint8_t, kSize> b_{};
};

// At least 18 bytes; the first 18 are kept (copied).
tl::expected<FactoryID, errors::Error> NewFactoryID(bytes::View data);
// Hexadecimal text of either case, at least 36 digits; bytes beyond the 18th are ignored.
tl::expected<FactoryID, errors::Error> NewFactoryID2(std::string_view text);

}  // namespace varkoll::codec
