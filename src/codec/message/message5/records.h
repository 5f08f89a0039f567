// Helpers shared by the request and reply records (not part of the package's interface).
#pragma once

#include <functional>

#include "codec/message/message.h"
#include "codec/message/message5/message5.h"

namespace varkoll::codec::message::message5::detail {

// Collects encoded elements; the first failure sticks.
class Elements {
 public:
  Elements& Add(uint8_t tag, bytes::View value);
  Elements& AddIf(bool present, uint8_t tag, bytes::View value) { return present ? Add(tag, value) : *this; }
  Elements& AddNested(uint8_t tag, const tl::expected<bytes::Bytes, errors::Error>& value);
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Take();

 private:
  std::vector<bytes::Bytes> list_;
  errors::Error err_;
};

inline bytes::View Byte(const uint8_t& b) { return bytes::View(&b, 1); }
inline bytes::View Text(const std::string& s) {
  return bytes::View(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The field checks of the decoders, each failing on ErrBadMessageTlvSyntax.
errors::Error OneByte(const tlv::TV& tv, uint8_t& out, const char* message);
errors::Error AtMost(const tlv::TV& tv, size_t limit, const char* message);

// Visits the elements through a single-tag reader for the tags in once; the others are
// handed to the visitor directly.
errors::Error Visit(const tlv::TVS& tvs, std::initializer_list<uint8_t> once,
                    const std::function<errors::Error(const tlv::TV&)>& visit);

errors::Error Missing(const char* field);

}  // namespace varkoll::codec::message::message5::detail
