#include "codec/util/util.h"

#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::codec::util {
namespace {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

bytes::Bytes H(std::string_view s) { return *hex::Decode(s); }

bytes::Bytes Counting(size_t n, uint8_t from) {
  bytes::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

sig::CurvePtr TestCurve() {
  // The test parameter set of RFC 4357 (the curve of the RFC 5832 example).
  auto c = sig::NewCurveFromParams({
      H("8000000000000000000000000000000000000000000000000000000000000431"),
      H("8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3"),
      H("0000000000000000000000000000000000000000000000000000000000000007"),
      H("5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e"),
      H("0000000000000000000000000000000000000000000000000000000000000002"),
      H("08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8"),
  });
  EXPECT_TRUE(c);
  return *c;
}

TEST(Util, ToPublicKeyReadsBigEndianCoordinates) {
  const bytes::Bytes x = H("7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b");
  const bytes::Bytes y = H("26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da");
  const bytes::Bytes card = bytes::Concat(x, y);
  auto k = ToPublicKey(card, TestCurve());
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->Raw(), bytes::Concat(bytes::Reversed(x), bytes::Reversed(y)));
  EXPECT_EQ(card, bytes::Concat(x, y));  // the argument is not changed
  for (size_t n : {0, 16, 31, 63, 65}) {
    auto bad = ToPublicKey(bytes::View(bytes::Concat(card, card)).first(n), TestCurve());
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().Text(), "Invalid public key length");
  }
}

TEST(Util, AckMessages) {
  // Key 01 02 .. 20; terminal "AB" 0123456789 01; number 42 as BCD8 (units in the high
  // nibble of the first byte: 24 00 .. 00). The expected bytes were worked out with the
  // openssl command line, apart from the code under test:
  //   block  D = 4142012345678901 2400000000000000 (the Z-report form reverses it: R)
  //   openssl enc -aes-128-ecb -nopad -K 0102030405060708090a0b0c0d0e0f10  < block
  //   openssl dgst -sha256                                                  < key || block
  const bytes::Bytes key = Counting(32, 0x01);
  const auto id = *NewTerminalID(H("4142012345678901"));
  const auto number = *bcd::NewBCD8fromLong(42);

  auto plain = MakeServerAckMessage(key, id, number);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), kAckMessageSize);
  EXPECT_EQ(hex::Encode(*plain),
            "8b6bf1912b4b662c0ccbd69cfd8633ba"
            "2a9cd7a0fd1d061c3ee80cd3ce2e4b960cb43ec91e5d3d43781a7e04b8630c41");

  auto z = MakeServerAckMessageForZReport(key, id, number);
  ASSERT_TRUE(z);
  EXPECT_EQ(hex::Encode(*z),
            "ec83e7a63e1e583a087df741d3b73f72"
            "8869536914592a43245fbc451f972ee77187f6644d8d7c62456cd42657fd92d3");
  EXPECT_EQ(key, Counting(32, 0x01));  // the key is not changed
  EXPECT_EQ(hex::Encode(id.Bytes()), "4142012345678901");

  // The key's last 16 bytes reach only the digest.
  bytes::Bytes other = key;
  other[31] ^= 0xff;
  auto changed = MakeServerAckMessage(other, id, number);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(std::equal(plain->begin(), plain->begin() + 16, changed->begin()));
  EXPECT_FALSE(std::equal(plain->begin() + 16, plain->end(), changed->begin() + 16));

  EXPECT_FALSE(MakeServerAckMessage(Counting(15, 0), id, number));
  EXPECT_TRUE(MakeServerAckMessage(Counting(16, 0), id, number));
}

}  // namespace
}  // namespace varkoll::codec::util
