/*
 * Writes and reads one frame. The version byte and the TLV element pass through a CRC-32 stream so
 * the checksum covers them, while the four checksum bytes go straight to, or come straight from,
 * the underlying stream. Read counts every byte it takes, and once the version byte is in, an
 * early end of stream becomes an unexpected-EOF error.
 */
#include "codec/message/message.h"

#include "codec/crcio/crcio.h"
#include "codec/tlv/tlv.h"

namespace varkoll::codec::message {

const errors::Error ErrUnsupportedVersion = errors::New("unsupported version");
const errors::Error ErrTooBigTlvDataSize = errors::New("too big tlv data size");
const errors::Error ErrBadMessageCrc32 = errors::New("bad message crc32");
const errors::Error ErrBadMessageTlvSyntax = errors::New("bad message tlv syntax");

namespace {

// Once the frame has begun, the stream ending is a cut frame, not a clean end.
errors::Error Cut(const errors::Error& err) { return err == errors::ErrEOF ? errors::ErrUnexpectedEOF : err; }

}  // namespace

IOResult Message::Write(Writer& w) {
  // Encoding comes first, so a body that cannot be encoded fails with zero bytes written and
  // TlvSize left as it was.
  auto element = tlv::Encode(TlvTag, TlvBody);
  if (!element) return {0, element.error()};
  TlvSize = static_cast<int32_t>(TlvBody.size());
  crcio::CRC32Writer cw(w);
  size_t count = 0;
  for (bytes::View part : {bytes::View(&Version, 1), bytes::View(*element)}) {
    IOResult res = cw.Write(part);
    count += res.n;
    if (res.err) return {count, res.err};
  }
  // The sum is taken before the checksum is sent. The checksum goes to w directly, so it is not
  // part of its own sum.
  Crc32 = cw.Sum();
  IOResult res = w.Write(Crc32);
  return {count + res.n, res.err};
}

IOResult Message::Read(Reader& r, int64_t max, bool versionRead) {
  size_t count = 0;
  if (!versionRead) {
    uint8_t got = 0;
    IOResult res = ReadFull(r, std::span<uint8_t>(&got, 1));
    if (res.err) return res;
    count = 1;
    // Version holds the expected version and must be set before Read. A mismatch reports the one
    // byte already taken.
    if (got != Version) {
      return {count,
              errors::Wrapf(ErrUnsupportedVersion, "got message version %v, expected %v", got, Version)};
    }
  } else {
    count = 1;
  }

  // Seeding the checksum with Version covers the byte that was read outside this reader.
  crcio::CRC32Reader cr(r, bytes::View(&Version, 1));
  // The header is copied into a buffer only so that its length can be added to the count, even
  // when reading it fails.
  BufferWriter header;
  tlv::Header h = tlv::ReadHeader(cr, header);
  count += header.Bytes().size();
  if (h.err) return {count, errors::Wrapf(Cut(h.err), "failed to read tlv struct header")};
  TlvTag = h.tag;
  TlvSize = static_cast<int32_t>(h.length);
  // The limit is checked before the body buffer is allocated, so a huge declared length costs no
  // memory. A max of zero or less means no limit.
  if (max > 0 && h.length > max) {
    return {count, errors::Wrapf(ErrTooBigTlvDataSize, "tlv size is %v bytes, %v bytes or less expected",
                                 h.length, max)};
  }

  TlvBody.assign(static_cast<size_t>(h.length), 0);
  IOResult body = cr.Read(TlvBody);
  count += body.n;
  if (body.err) return {count, errors::Wrapf(Cut(body.err), "failed to read tlv struct body")};

  // The received checksum is read from r, not through cr, so the sum taken here excludes it.
  Crc32 = cr.Sum();
  std::array<uint8_t, 4> received{};
  IOResult crc = ReadFull(r, received);
  count += crc.n;
  if (crc.err) return {count, errors::Wrapf(Cut(crc.err), "failed to read crc32")};
  if (received != Crc32) {
    return {count, errors::Wrapf(ErrBadMessageCrc32, "got crc32 %x, but %x calculated", received, Crc32)};
  }
  return {count, nullptr};
}

void Message::Format(fmt::State& st, char verb) const {
  if (verb != 'v' && verb != 's') return;
  const std::string indent(static_cast<size_t>(std::max(st.Width().value_or(0), 0)), ' ');
  if (st.Flag('+')) {
    st.Write(fmt::Sprintf("%vMessage {Version: %v, TlvTag: %x, TlvSize: %v, TlvBody: %x, Crc32: %08x}",
                          indent, Version, TlvTag, TlvSize, TlvBody, Crc32));
  } else {
    st.Write(fmt::Sprintf("%vMessage {Version: %v, TlvTag: %x, TlvSize: %v, Crc32: %08x}", indent, Version,
                          TlvTag, TlvSize, Crc32));
  }
}

}  // namespace varkoll::codec::message
