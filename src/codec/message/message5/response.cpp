/*
 * Encodes and decodes the reply records: StatusInfo and AckFile, nested in a Response under tags
 * 81 and 8E. Elements always write the one-byte codes and leave out empty byte strings. Decode
 * ignores unknown tags and refuses repeats only of the tags passed to Visit as once. Validate
 * requires the status info.
 */
#include "codec/message/message5/records.h"

namespace varkoll::codec::message::message5 {

using detail::AtMost;
using detail::Byte;
using detail::OneByte;

// --- StatusInfo ------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> StatusInfo::Elements() const {
  // Both codes are written even when zero, so kReplyAccepted is sent as an explicit field.
  return detail::Elements()
      .Add(0x01, Byte(StatusCode))
      .Add(0x02, Byte(ReasonCode))
      .AddIf(!Notice.empty(), 0x03, detail::Text(Notice))
      .Take();
}

errors::Error StatusInfo::Decode(const tlv::TVS& tvs) {
  // Each of the three tags may occur once. A notice over 1024 bytes fails before Notice is
  // touched.
  return detail::Visit(tvs, {0x01, 0x02, 0x03}, [&](const tlv::TV& tv) -> errors::Error {
    switch (tv.Tag) {
      case 0x01:
        return OneByte(tv, StatusCode, "type size %v byte, expeted 1 byte");
      case 0x02:
        return OneByte(tv, ReasonCode, "type size %v byte, expeted 1 byte");
      case 0x03:
        if (auto err = AtMost(tv, 1024, "status info notice value size %v byte, expeted %v byte or less"))
          return err;
        Notice.assign(tv.Value.begin(), tv.Value.end());
        return nullptr;
      default:
        return nullptr;
    }
  });
}

std::string StatusInfo::Text(const std::string& indent) const {
  return fmt::Sprintf("%vStatusInfo.StatusCode: %v\n", indent, StatusCode) +
         fmt::Sprintf("%vStatusInfo.ReasonCode: %v\n", indent, ReasonCode) +
         fmt::Sprintf("%vStatusInfo.Notice: %v\n", indent, Notice);
}

// --- AckFile ---------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> AckFile::Elements() const {
  return detail::Elements()
      .Add(0x01, Byte(Status))
      .AddIf(!Header.empty(), 0x02, Header)
      .AddIf(!Body.empty(), 0x03, Body)
      .AddIf(!Tag.empty(), 0x0F, Tag)
      .Take();
}

errors::Error AckFile::Decode(const tlv::TVS& tvs) {
  // Status (01) may repeat: the last one counts.
  return detail::Visit(tvs, {0x02, 0x03, 0x0F}, [&](const tlv::TV& tv) -> errors::Error {
    switch (tv.Tag) {
      case 0x01:
        return OneByte(tv, Status, "status size %v byte, expeted 1 byte");
      case 0x02:
        return detail::CopyTo(tv, Header);
      case 0x03:
        return detail::CopyTo(tv, Body);
      case 0x0F:
        return detail::TagTo(tv, Tag);
      default:
        return nullptr;
    }
  });
}

std::string AckFile::Text(const std::string& indent) const {
  return fmt::Sprintf("%vAckFile.Status: %v\n", indent, Status) +
         fmt::Sprintf("%vAckFile.Header: %x\n", indent, Header) +
         fmt::Sprintf("%vAckFile.Body: %x\n", indent, Body) +
         fmt::Sprintf("%vAckFile.Tag: %x\n", indent, Tag);
}

// --- Response --------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> Response::Elements() const {
  detail::Elements els;
  // A status info that fails to encode makes the whole reply fail at Take.
  if (StatusInfo) els.AddNested(0x81, StatusInfo->Encode());
  // Acknowledgements keep their order, one 8E element each.
  for (const AckFile& a : AckFiles) els.AddNested(0x8E, a.Encode());
  return els.Take();
}

errors::Error Response::Decode(const tlv::TVS& tvs) {
  // Only 81 is single. Each 8E decodes into a new AckFile that is appended in order, and a failing
  // one stops the decode without being added.
  return detail::Visit(tvs, {0x81}, [&](const tlv::TV& tv) -> errors::Error {
    switch (tv.Tag) {
      case 0x81:
        // StatusInfo becomes present before its own decode, so Validate passes even when that
        // decode failed partway.
        return detail::NestedTo(tv, StatusInfo, "bad status info value");
      case 0x8E:
        return detail::AppendTo(tv, AckFiles, "bad ack file value");
      default:
        return nullptr;
    }
  });
}

std::vector<errors::Error> Response::Validate() const {
  // A reply without status info yields exactly one error.
  if (!StatusInfo) return {detail::Missing("status info")};
  return {};
}

std::string Response::Text(const std::string& indent) const {
  std::string out = StatusInfo ? fmt::Sprintf("%v%v", indent, *StatusInfo) : fmt::Sprintf("%v<nil>", indent);
  for (size_t i = 0; i < AckFiles.size(); ++i)
    out += fmt::Sprintf("%vAckFile[%v]:\n%2v", indent, i, AckFiles[i]);
  return out;
}

}  // namespace varkoll::codec::message::message5
