/*
 * Checks the CRC-32C routines: a one-shot checksum, continuation over split data, and writer and
 * reader wrappers that sum the bytes passing through them. A bitwise reference is the yardstick
 * for the table-driven code, and a sum prints as four big-endian bytes.
 */
#include "codec/crcio/crcio.h"

#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::codec::crcio {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

// Bit by bit, straight from the definition: the reference for the table-driven code.
uint32_t Reference(bytes::View data) {
  // Start from all ones, shift right one bit at a time, folding in the constant when the low bit
  // is set, and invert at the end.
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

TEST(CRC32C, KnownAnswers) {
  bytes::Bytes inc(32), dec(32);
  for (int i = 0; i < 32; ++i) {
    inc[i] = static_cast<uint8_t>(i);
    dec[i] = static_cast<uint8_t>(31 - i);
  }
  // Empty input sums to 0, as the all-ones start is inverted back.
  const std::pair<bytes::Bytes, uint32_t> cases[] = {
      {bytes::FromString("123456789"), 0xE3069283},
      {{}, 0},
      // RFC 3720 B.4
      {bytes::Bytes(32, 0x00), 0x8A9136AA},
      {bytes::Bytes(32, 0xFF), 0x62A8AB43},
      {inc, 0x46DD794E},
      {dec, 0x113FDB5C},
      {H("01c00000000000000000000000000000140000000000040000000014000000182800000000000000020000000000"
         "0000"),
       0xD9963A56},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(Checksum(data), want) << hex::Encode(data);
  EXPECT_EQ(hex::Encode(SumBytes(0xE3069283)), "e3069283");
}

TEST(CRC32C, AnySplitAndLengthMatchesTheDefinition) {
  bytes::Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1000u}) {
    bytes::View v = bytes::View(data).first(len);
    EXPECT_EQ(Checksum(v), Reference(v)) << len;
    for (size_t cut = 0; cut <= len; cut += 3) {
      // Update continues from a finished checksum, so every cut point must give the same result as
      // one pass.
      EXPECT_EQ(Update(Checksum(v.first(cut)), v.subspan(cut)), Reference(v)) << len << "/" << cut;
    }
  }
}

TEST(CRC32Writer, SumsWhatPassesThrough) {
  BufferWriter out;
  auto w = NewCRC32Writer(out);
  EXPECT_EQ(w.Write(bytes::FromString("1234")).n, 4u);
  EXPECT_EQ(w.Write(bytes::FromString("56789")).n, 5u);
  EXPECT_EQ(hex::Encode(w.Sum()), "e3069283");
  EXPECT_EQ(hex::Encode(w.Sum()), "e3069283") << "Sum does not reset";
  EXPECT_EQ(bytes::AsString(out.Bytes()), "123456789");
}

TEST(CRC32Reader, SeedWholeBuffersAndShortReads) {
  bytes::Bytes src = bytes::FromString(
      "23456789\x01\x02\x03\x04"
      "ab");
  BytesReader in(src);
  // The seed "1" is summed before any read, so reading "23456789" gives the checksum of
  // "123456789".
  auto r = NewCRC32Reader(in, bytes::FromString("1"));
  uint8_t buf[8];
  EXPECT_FALSE(r.Read(buf).err);
  EXPECT_EQ(hex::Encode(r.Sum()), "e3069283");
  uint32_t be = 0;
  EXPECT_FALSE(r.BinaryRead(ByteOrder::kBigEndian, be));
  EXPECT_EQ(be, 0x01020304u);
  uint8_t four[4];
  // Only two of four bytes remain: Read returns them with ErrUnexpectedEOF, and the next read
  // returns ErrEOF.
  IOResult res = r.Read(four);
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(res.err, errors::ErrUnexpectedEOF);
  EXPECT_EQ(r.Read(four).err, errors::ErrEOF);
  EXPECT_EQ(r.Sum(), SumBytes(Checksum(bytes::FromString("123456789\x01\x02\x03\x04"))))
      << "a partly filled buffer is not summed";

  bytes::Bytes le = H("04030201");
  BytesReader lin(le);
  // An empty seed adds nothing to the sum.
  CRC32Reader lr(lin, {});
  int32_t v = 0;
  EXPECT_FALSE(lr.BinaryRead(ByteOrder::kLittleEndian, v));
  EXPECT_EQ(v, 0x01020304);
}

}  // namespace
}  // namespace varkoll::codec::crcio
