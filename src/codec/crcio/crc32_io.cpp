#include "codec/crcio/crcio.h"

namespace varkoll::codec::crcio {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // Castagnoli, reflected

// Slice-by-8: table k gives the effect of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

}  // namespace

uint32_t Update(uint32_t crc, bytes::View data) {
  // The state is inverted on entry and on return, so the crc argument and the result are finished
  // checksums and calls chain: Update(Update(0, a), b) equals Checksum of a followed by b.
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Eight bytes per step: the first four are XORed into the state, and the last four look up the
  // tables directly.
  while (n >= 8) {
    const uint32_t lo =
        c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][lo >> 8 & 0xFF] ^ kTables[5][lo >> 16 & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  // The remaining 0 to 7 bytes go one at a time through table 0.
  for (; n > 0; --n, ++p) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::array<uint8_t, 4> SumBytes(uint32_t crc) {
  std::array<uint8_t, 4> out{};
  // Most significant byte first.
  bytes::PutBigEndian32(out.data(), crc);
  return out;
}

IOResult CRC32Writer::Write(bytes::View p) {
  crc_ = Update(crc_, p);
  return w_.Write(p);
}

IOResult CRC32Reader::Read(std::span<uint8_t> p) {
  IOResult res = ReadFull(r_, p);
  // Only a completely filled buffer counts toward the checksum; a short read leaves it unchanged.
  if (!res.err) crc_ = Update(crc_, p);
  return res;
}

}  // namespace varkoll::codec::crcio
