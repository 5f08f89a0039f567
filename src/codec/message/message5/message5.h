// Package message5: the records carried in a framed message of version 5 between this
// system and a fiscal server. A request (body of element 8A) carries the drive's terminal
// id, the local time, the sending program and the fiscal files; a reply (body of element 8B)
// the server's status and one acknowledgement per file.
//
// Every record has Write (its elements onto a stream, one write per element), Encode (the
// same as one byte string), Decode (from the element list inside its element), Validate and
// a text form for trace output (%v %s, the width as the indent of each line, %q quoted).
// Decode and Validate errors have the cause message::ErrBadMessageTlvSyntax unless a field
// codec (terminal id, packed time) gives its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/stream.h"
#include "codec/terminal_id.h"
#include "codec/text_form.h"
#include "codec/tlv/tlv.h"
#include "errors/errors.h"
#include "errors/result.h"
#include "fmt/fmt.h"

namespace varkoll::codec::message::message5 {

constexpr uint8_t kVersion = 5;  // the frame version of both directions
constexpr uint8_t kRequestTag = 0x8A;
constexpr uint8_t kResponseTag = 0x8B;

// Status codes of a reply (StatusInfo.StatusCode).
constexpr uint8_t kReplyAccepted = 0;
constexpr uint8_t kReplyNotice = 1;  // accepted with a notice
constexpr uint8_t kReplyRetryLater = 2;
constexpr uint8_t kReplyNotActive = 10;  // the terminal is locked by the server
constexpr uint8_t kReplyBanned = 11;
constexpr uint8_t kReplyBadSyntax = 100;
constexpr uint8_t kReplyBadStruct = 101;
constexpr uint8_t kReplyTooBig = 102;
constexpr uint8_t kReplyBadCrc32 = 103;  // the notice names the server's trace file
constexpr uint8_t kReplyTooManyFiles = 104;

// Statuses of one acknowledgement (AckFile.Status).
constexpr uint8_t kAckAccepted = 0;
constexpr uint8_t kAckRejected = 1;
constexpr uint8_t kAckInError = 2;  // the header names the server's trace file
constexpr uint8_t kAckUnknownType = 3;

// Operations every record has; the concrete records below supply Elements, Decode and Text.
template <class R>
struct Record {
  // Stops at the first failed write; n counts the bytes written up to and in it.
  IOResult Write(Writer& w) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  void Format(fmt::State& st, char verb) const;
};

struct SenderInfo : Record<SenderInfo> {
  std::string Name;     // at most 32 bytes
  std::string SN;       // at most 64 bytes
  std::string Version;  // at most 32 bytes

  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate() const { return {}; }
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

struct File : Record<File> {
  uint8_t Type = 0;
  uint8_t Version = 0;
  bytes::Bytes Header;
  bytes::Bytes Body;
  uint8_t CryptoParamSet = 0;
  bytes::Bytes Tag;  // at most 32 bytes; the store's record id of the file

  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate() const { return {}; }
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

struct Request : Record<Request> {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<bcd::Time> LocalTime;  // packed in the local zone
  std::optional<message5::SenderInfo> SenderInfo;
  std::vector<File> Files;

  errors::Error Decode(const tlv::TVS& tvs);
  // "field terminal id is not found", then "field local time is not found".
  std::vector<errors::Error> Validate() const;
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

struct StatusInfo : Record<StatusInfo> {
  uint8_t StatusCode = 0;
  uint8_t ReasonCode = 0;
  std::string Notice;  // at most 1024 bytes

  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate() const { return {}; }
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

struct AckFile : Record<AckFile> {
  uint8_t Status = 0;
  bytes::Bytes Header;
  bytes::Bytes Body;
  bytes::Bytes Tag;  // at most 32 bytes; copied from the acknowledged file

  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate() const { return {}; }
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

struct Response : Record<Response> {
  std::optional<message5::StatusInfo> StatusInfo;
  std::vector<AckFile> AckFiles;

  errors::Error Decode(const tlv::TVS& tvs);
  // "field status info is not found".
  std::vector<errors::Error> Validate() const;
  tl::expected<std::vector<bytes::Bytes>, errors::Error> Elements() const;
  std::string Text(const std::string& indent) const;
};

// "YYYY-MM-DD hh:mm:ss" in the local zone; empty when absent.
std::string formatTime(const std::optional<bcd::Time>& t);

// Every leaf tag path a request may hold ("8a.8f.01") and the field it names.
const std::map<std::string, std::string>& RequestTagNames();

// --- shared record operations ------------------------------------------------------------

template <class R>
IOResult Record<R>::Write(Writer& w) const {
  auto elements = static_cast<const R&>(*this).Elements();
  if (!elements) return {0, elements.error()};
  size_t count = 0;
  for (const auto& el : *elements) {
    IOResult res = w.Write(el);
    count += res.n;
    if (res.err) return {count, res.err};
  }
  return {count, nullptr};
}

template <class R>
tl::expected<bytes::Bytes, errors::Error> Record<R>::Encode() const {
  VK_TRY_ASSIGN(auto elements, static_cast<const R&>(*this).Elements());
  bytes::Bytes out;
  for (const auto& el : elements) out.insert(out.end(), el.begin(), el.end());
  return out;
}

template <class R>
void Record<R>::Format(fmt::State& st, char verb) const {
  if (verb != 'v' && verb != 's' && verb != 'q') return;
  const std::string text = static_cast<const R&>(*this).Text(
      std::string(static_cast<size_t>(std::max(st.Width().value_or(0), 0)), ' '));
  st.Write(verb == 'q' ? fmt::Quote(text) : text);
}

}  // namespace varkoll::codec::message::message5
