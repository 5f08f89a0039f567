/*
 * Encodes and decodes the request records: SenderInfo, File, and the Request that nests them. Each
 * Elements lists its tags in a fixed order and leaves out empty optional fields, and Encode joins
 * them for nesting under tags 81 and 8F. Each Decode walks the parsed element list through Visit
 * and ignores unknown tags. Validate then reports which required fields the decoded request lacks.
 */
#include "codec/message/message5/records.h"

namespace varkoll::codec::message::message5 {

using detail::AtMost;
using detail::Byte;
using detail::OneByte;

// --- SenderInfo ------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> SenderInfo::Elements() const {
  // Empty strings are left out, so an empty field and an absent one encode alike.
  return detail::Elements()
      .AddIf(!Name.empty(), 0x01, detail::Text(Name))
      .AddIf(!SN.empty(), 0x02, detail::Text(SN))
      .AddIf(!Version.empty(), 0x03, detail::Text(Version))
      .Take();
}

errors::Error SenderInfo::Decode(const tlv::TVS& tvs) {
  // Each of the three tags may appear once. The size is checked before assigning, so a value that
  // is too long leaves the field as it was.
  return detail::Visit(tvs, {0x01, 0x02, 0x03}, [&](const tlv::TV& tv) -> errors::Error {
    std::string* field = nullptr;
    errors::Error err;
    switch (tv.Tag) {
      case 0x01:
        field = &Name;
        err = AtMost(tv, 32, "sender name value size %v byte, expeted %v byte or less");
        break;
      case 0x02:
        field = &SN;
        err = AtMost(tv, 64, "sender sn value size %v byte, expeted %v byte or less");
        break;
      case 0x03:
        field = &Version;
        err = AtMost(tv, 32, "sender version value size %v byte, expeted %v byte or less");
        break;
      default:
        // Unknown tags return here, before field would be dereferenced.
        return nullptr;
    }
    if (err) return err;
    field->assign(tv.Value.begin(), tv.Value.end());
    return nullptr;
  });
}

std::string SenderInfo::Text(const std::string& indent) const {
  return fmt::Sprintf("%vSenderInfo.Name: %v\n", indent, Name) +
         fmt::Sprintf("%vSenderInfo.SN: %v\n", indent, SN) +
         fmt::Sprintf("%vSenderInfo.Version: %v\n", indent, Version);
}

// --- File ------------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> File::Elements() const {
  // Type and Version are always written, even when zero. A CryptoParamSet of zero is left out, and
  // decoding its absence gives back the same zero.
  return detail::Elements()
      .Add(0x01, Byte(Type))
      .Add(0x02, Byte(Version))
      .AddIf(!Header.empty(), 0x03, Header)
      .AddIf(!Body.empty(), 0x04, Body)
      .AddIf(CryptoParamSet != 0, 0x0E, Byte(CryptoParamSet))
      .AddIf(!Tag.empty(), 0x0F, Tag)
      .Take();
}

errors::Error File::Decode(const tlv::TVS& tvs) {
  // Version (02) may repeat: the last one counts.
  return detail::Visit(tvs, {0x01, 0x03, 0x04, 0x0E, 0x0F}, [&](const tlv::TV& tv) -> errors::Error {
    switch (tv.Tag) {
      case 0x01:
        return OneByte(tv, Type, "type size %v byte, expeted 1 byte");
      case 0x02:
        return OneByte(tv, Version, "version size %v byte, expeted 1 byte");
      case 0x03:
        return detail::CopyTo(tv, Header);
      case 0x04:
        return detail::CopyTo(tv, Body);
      case 0x0E:
        return OneByte(tv, CryptoParamSet, "crypto param set size %v byte, expeted 1 byte");
      case 0x0F:
        return detail::TagTo(tv, Tag);
      default:
        return nullptr;
    }
  });
}

std::string File::Text(const std::string& indent) const {
  return fmt::Sprintf("%vFile.Type: %v\n", indent, Type) +
         fmt::Sprintf("%vFile.Version: %v\n", indent, Version) +
         fmt::Sprintf("%vFile.Header: %x\n", indent, Header) +
         fmt::Sprintf("%vFile.Body: %x\n", indent, Body) +
         fmt::Sprintf("%vFile.CryptoParamSet: %v\n", indent, CryptoParamSet) +
         fmt::Sprintf("%vFile.Tag: %x\n", indent, Tag);
}

// --- Request ---------------------------------------------------------------------------

tl::expected<std::vector<bytes::Bytes>, errors::Error> Request::Elements() const {
  // Each Add discards its return value, because the builder keeps the first failure until Take.
  detail::Elements els;
  if (TerminalID) els.Add(0x01, TerminalID->Bytes());
  if (LocalTime) els.Add(0x02, bcd::PackTime(*LocalTime));
  if (SenderInfo) els.AddNested(0x81, SenderInfo->Encode());
  // Files keep their order, one 8F element each.
  for (const File& f : Files) els.AddNested(0x8F, f.Encode());
  auto list = els.Take();
  if (!list) return list;
  // The body goes into one frame element, whose length field ends at tlv::kMaxSize: a body
  // that would not fit is refused here, before any of it is written.
  int64_t total = 0;
  // The sum includes each element's tag and length bytes, so it equals the length of the joined
  // encoding that Encode returns.
  for (const auto& el : *list) total += static_cast<int64_t>(el.size());
  // The error returned is the one tlv::SizeBytes gives for that total.
  if (total > tlv::kMaxSize) return tl::unexpected(tlv::SizeBytes(total).error());
  return list;
}

errors::Error Request::Decode(const tlv::TVS& tvs) {
  // Tags 01, 02 and 81 are taken once each. Tag 8F may repeat, and each occurrence adds a file.
  return detail::Visit(tvs, {0x01, 0x02, 0x81}, [&](const tlv::TV& tv) -> errors::Error {
    switch (tv.Tag) {
      case 0x01: {
        // An id that cannot be decoded fails the whole request, keeping the terminal id codec's
        // own cause.
        auto id = NewTerminalID(tv.Value);
        if (!id) return errors::Wrapf(id.error(), "bad terminal id value %x", errors::Limit(tv.Value, 8));
        TerminalID = *id;
        return nullptr;
      }
      case 0x02: {
        auto t = bcd::UnpackTime(tv.Value);
        if (!t) return errors::Wrapf(t.error(), "bad local time value %x", errors::Limit(tv.Value, 8));
        LocalTime = *t;
        return nullptr;
      }
      case 0x81:
        // NestedTo makes SenderInfo present before decoding, so after a failure it holds whatever
        // was decoded up to the error.
        return detail::NestedTo(tv, SenderInfo, "bad sender info value");
      case 0x8F:
        return detail::AppendTo(tv, Files, "bad file value");
      default:
        return nullptr;
    }
  });
}

// Both checks run, so a request missing both fields gets two errors, the terminal id one first.
std::vector<errors::Error> Request::Validate() const {
  std::vector<errors::Error> out;
  if (!TerminalID) out.push_back(detail::Missing("terminal id"));
  if (!LocalTime) out.push_back(detail::Missing("local time"));
  return out;
}

std::string Request::Text(const std::string& indent) const {
  std::string out = TerminalID ? fmt::Sprintf("%vRequest.TerminalID: %v\n", indent, *TerminalID)
                               : fmt::Sprintf("%vRequest.TerminalID: %v\n", indent, "<nil>");
  out += fmt::Sprintf("%vRequest.LocalTime: %v\n", indent, formatTime(LocalTime));
  out += SenderInfo ? fmt::Sprintf("%v%v", indent, *SenderInfo) : fmt::Sprintf("%v<nil>", indent);
  // The %2v width reaches Record::Format, which indents each line of the file by two blanks.
  for (size_t i = 0; i < Files.size(); ++i) out += fmt::Sprintf("%vFile[%v]:\n%2v", indent, i, Files[i]);
  return out;
}

const std::map<std::string, std::string>& RequestTagNames() {
  // The map is built once, on first call. Its keys are dot-joined lower-case hex tags leading from
  // the 8A element down to a leaf.
  static const std::map<std::string, std::string> names = {
      {"8a.01", "Request.TerminalID"},
      {"8a.02", "Request.LocalTime"},
      {"8a.81.01", "Request.SenderInfo.Name"},
      {"8a.81.02", "Request.SenderInfo.SN"},
      {"8a.81.03", "Request.SenderInfo.Version"},
      {"8a.8f.01", "Request.File.Type"},
      {"8a.8f.02", "Request.File.Version"},
      {"8a.8f.03", "Request.File.Header"},
      {"8a.8f.04", "Request.File.Body"},
      {"8a.8f.0e", "Request.File.CryptoParamSet"},
      {"8a.8f.0f", "Request.File.Tag"},
  };
  return names;
}

}  // namespace varkoll::codec::message::message5
