/*
 * Implements the builder and field checks shared by the version 5 record codecs. Encoders chain
 * Add calls that keep the first error, and decoders route each element through Visit and the size
 * checks.
 */
#include "codec/message/message5/records.h"

#include "timetext/timetext.h"

#include <algorithm>

namespace varkoll::codec::message::message5 {
namespace detail {

Elements& Elements::Add(uint8_t tag, bytes::View value) {
  // After a failure, further adds are skipped, so a whole chain reports its first error.
  if (err_) return *this;
  auto el = tlv::Encode(tag, value);
  if (el) {
    list_.push_back(std::move(*el));
  } else {
    err_ = el.error();
  }
  return *this;
}

// A failure in encoding the nested record becomes this builder's error.
Elements& Elements::AddNested(uint8_t tag, const tl::expected<bytes::Bytes, errors::Error>& value) {
  if (err_) return *this;
  if (!value) {
    err_ = value.error();
    return *this;
  }
  return Add(tag, *value);
}

tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements::Take() {
  // The list is moved out, so Take is meant to be called once.
  if (err_) return tl::unexpected(err_);
  return std::move(list_);
}

errors::Error OneByte(const tlv::TV& tv, uint8_t& out, const char* message) {
  if (tv.Value.size() != 1) return errors::Wrapf(ErrBadMessageTlvSyntax, message, tv.Value.size());
  out = tv.Value[0];
  return nullptr;
}

errors::Error AtMost(const tlv::TV& tv, size_t limit, const char* message) {
  if (tv.Value.size() > limit) return errors::Wrapf(ErrBadMessageTlvSyntax, message, tv.Value.size(), limit);
  return nullptr;
}

// One SingleTagReader serves the whole list, so it sees every occurrence of a tag listed in once.
// The first error from either path stops the walk.
errors::Error Visit(const tlv::TVS& tvs, std::initializer_list<uint8_t> once,
                    const std::function<errors::Error(const tlv::TV&)>& visit) {
  tlv::SingleTagReader reader(ErrBadMessageTlvSyntax);
  for (const auto& tv : tvs) {
    const bool single = std::find(once.begin(), once.end(), tv->Tag) != once.end();
    if (auto err = single ? reader.Read(*tv, visit) : visit(*tv)) return err;
  }
  return nullptr;
}

// The 32-byte limit is checked before copying, so a rejected tag leaves out unchanged.
errors::Error TagTo(const tlv::TV& tv, bytes::Bytes& out) {
  if (auto err = AtMost(tv, 32, "tag value size %v byte, expeted %v byte or less")) return err;
  return CopyTo(tv, out);
}

errors::Error Missing(const char* field) {
  return errors::Wrapf(ErrBadMessageTlvSyntax, "field %v is not found", field);
}

}  // namespace detail

std::string formatTime(const std::optional<bcd::Time>& t) {
  return t ? timetext::Short(*t) : "";
}

}  // namespace varkoll::codec::message::message5
