// Package crcio: CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF) and the checksumming writer and reader that the message frame is
// built on. Sums are given most significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "bytes/bytes.h"
#include "codec/stream.h"
#include "errors/errors.h"

namespace varkoll::codec::crcio {

// Continues the checksum crc (of earlier bytes; 0 for none) over data.
uint32_t Update(uint32_t crc, bytes::View data);
inline uint32_t Checksum(bytes::View data) { return Update(0, data); }
std::array<uint8_t, 4> SumBytes(uint32_t crc);

enum class ByteOrder { kBigEndian, kLittleEndian };

// Adds everything written to the checksum, then passes it on.
class CRC32Writer final : public Writer {
 public:
  explicit CRC32Writer(Writer& w) : w_(w) {}
  IOResult Write(bytes::View p) override;
  std::array<uint8_t, 4> Sum() const { return SumBytes(crc_); }

 private:
  Writer& w_;
  uint32_t crc_ = 0;
};

// Reads whole buffers from a stream and adds each completely filled one to the checksum.
class CRC32Reader final : public Reader {
 public:
  // seed: bytes the caller has already taken from the stream.
  CRC32Reader(Reader& r, bytes::View seed) : r_(r), crc_(Update(0, seed)) {}
  // Fills all of p: errors::ErrEOF when nothing came, errors::ErrUnexpectedEOF when part did.
  IOResult Read(std::span<uint8_t> p) override;
  std::array<uint8_t, 4> Sum() const { return SumBytes(crc_); }

  // Reads a fixed-size integer in the given byte order.
  template <class T>
  requires std::is_integral_v<T> errors::Error BinaryRead(ByteOrder order, T& value) {
    std::array<uint8_t, sizeof(T)> raw{};
    IOResult res = Read(raw);
    if (res.err) return res.err;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const size_t k = order == ByteOrder::kBigEndian ? i : raw.size() - 1 - i;
      v = static_cast<U>(v << 8 | raw[k]);
    }
    value = static_cast<T>(v);
    return nullptr;
  }

 private:
  Reader& r_;
  uint32_t crc_;
};

inline CRC32Writer NewCRC32Writer(Writer& w) { return CRC32Writer(w); }
inline CRC32Reader NewCRC32Reader(Reader& r, bytes::View seed) { return CRC32Reader(r, seed); }

}  // namespace varkoll::codec::crcio
