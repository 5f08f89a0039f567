// Package message: the frame of one transfer to or from a fiscal server: a version byte,
// one TLV element (tag, length, body) and the CRC-32C of every byte before it, most
// significant byte first.
#pragma once

#include <array>
#include <cstdint>

#include "bytes/bytes.h"
#include "codec/stream.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec::message {

extern const errors::Error ErrUnsupportedVersion;   // "unsupported version"
extern const errors::Error ErrTooBigTlvDataSize;    // "too big tlv data size"
extern const errors::Error ErrBadMessageCrc32;      // "bad message crc32"
extern const errors::Error ErrBadMessageTlvSyntax;  // "bad message tlv syntax" (exchange records)

struct Message {
  uint8_t Version = 0;
  uint8_t TlvTag = 0;
  int32_t TlvSize = 0;
  bytes::Bytes TlvBody;
  // After Write the checksum sent; after Read the one calculated over the bytes received.
  std::array<uint8_t, 4> Crc32{};

  // Writes the frame; n counts the bytes written. A body of 2^21 bytes or more fails with
  // the TLV error before anything is written.
  IOResult Write(Writer& w);
  // Reads one frame. max > 0 limits the body length; versionRead: the caller has taken the
  // version byte already (and it is in Version). n counts every byte taken from the stream,
  // the version byte included. The stream ending before any byte gives errors::ErrEOF as it is.
  IOResult Read(Reader& r, int64_t max, bool versionRead);

  // %v %s "Message {Version: .., TlvTag: .., TlvSize: .., Crc32: ..}" after as many blanks as
  // the width; %+v adds TlvBody.
  void Format(fmt::State& st, char verb) const;
};

}  // namespace varkoll::codec::message
