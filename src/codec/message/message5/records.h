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

// Field setters for the decoders' switch statements.
inline errors::Error CopyTo(const tlv::TV& tv, bytes::Bytes& out) {
  out.assign(tv.Value.begin(), tv.Value.end());
  return nullptr;
}
// The file and acknowledgement tag: at most 32 bytes.
errors::Error TagTo(const tlv::TV& tv, bytes::Bytes& out);

// A nested record set once into its parent.
template <class R>
errors::Error NestedTo(const tlv::TV& tv, std::optional<R>& out, const char* context) {
  out.emplace();
  if (auto err = out->Decode(tv.TVs)) return errors::Wrapf(err, context);
  return nullptr;
}
// A nested record appended to a list when it decodes.
template <class R>
errors::Error AppendTo(const tlv::TV& tv, std::vector<R>& out, const char* context) {
  R r;
  if (auto err = r.Decode(tv.TVs)) return errors::Wrapf(err, context);
  out.push_back(std::move(r));
  return nullptr;
}

}  // namespace varkoll::codec::message::message5::detail
