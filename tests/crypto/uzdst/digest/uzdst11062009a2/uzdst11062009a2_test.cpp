/*
 * Checks the 256-bit hash built on GOST 28147 with the test and CryptoPro S-box sets. It covers
 * known answers for both constructors, Write in pieces, a Sum that leaves the state alone, Reset,
 * a one-block trace through Step, and the registry of hash IDs. Sum writes the most significant
 * byte first.
 */
#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

#include <gtest/gtest.h>

#include <string>

#include "hex/hex.h"

namespace varkoll::crypto::uzdst::digest::uzdst11062009a2 {
namespace {

namespace gost = engine::gost28147;

// The Hash is taken by value, so each digest starts from its own copy of the state.
std::string Digest(Hash h, std::string_view msg) {
  h.Write(bytes::FromString(msg));
  return hex::Encode(h.Sum());
}

const std::string kMsg32 = "This is message, length=32 bytes";
const std::string kMsg50 = "Suppose the original message has length = 50 bytes";
const std::string kFF64(64, '\xff');

// Sum is most significant byte first: RFC 5831 prints H the other way round (for the test
// S-box rows: H = b1c466d3...a637fffa and 471aba57...62f55208).
TEST(Hash, KnownAnswers) {
  // The control-sum case hashes two all-ones blocks, whose 256-bit sum overflows and carries
  // through every byte.
  struct Case {
    const char* name;
    Hash (*make)();
    std::string msg;
    std::string sum;
  } cases[] = {
      {"empty CryptoPro", NewA, "", "c056d64c2383c44a58139c9b560111ac133e43fb840f838714840ca33c5f1e98"},
      {"empty test", NewTest, "", "8d0f49492c91f45a68ff5c05d2c2b4ab78027b9aab5ce3feff5267c49cb985ce"},
      {"abc CryptoPro", NewA, "abc", "2cd42ff986293b167e994381ed59747414dd24953677762d39d718bf6d0585b2"},
      {"abc test", NewTest, "abc", "1dd5a4067c49703b75bc75c9290f5ecbb5eb85229e7277a2b2b14fc4484313f3"},
      {"RFC 5831 7.3.1", NewTest, kMsg32, "faff37a615a816691cff3ef8b68ca247e09525f39f8119832eb81975d366c4b1"},
      {"32 bytes CryptoPro", NewA, kMsg32,
       "eb48de3e89e71bcb695fc752d617fae757f34fa77fa58ee114c5bdb7f7c2ef2c"},
      {"RFC 5831 7.3.2", NewTest, kMsg50, "0852f5623b89dd57aeb4781fe54df14eeafbc1350613763a0d770aa657ba1a47"},
      {"50 bytes CryptoPro", NewA, kMsg50,
       "1150a63031dc611a5f5e40d93153f74ebde8216f6792c25a91cfcabc5c0c73c3"},
      {"control sum carry", NewA, kFF64, "c6d3dddc909b6500d7a14a6a065754bab3142ffda9f4a36b757e67b3264d5058"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.make(), c.msg), c.sum) << c.name;
    // New with an S-box set must match the named constructor for the same set.
    EXPECT_EQ(Digest(New(c.make == NewA ? gost::SboxCryptoPro : gost::SboxTest), c.msg), c.sum) << c.name;
  }
}

TEST(Hash, PiecesSumAndReset) {
  // The message is 130 bytes, so pieces of each size cross block boundaries at different points.
  const bytes::Bytes msg = bytes::FromString(kMsg50 + kMsg32 + kMsg50);
  Hash one = NewA();
  EXPECT_EQ(one.Size(), 32u);
  EXPECT_EQ(one.BlockSize(), 32u);
  EXPECT_EQ(one.Write(msg), msg.size());
  const bytes::Bytes want = one.Sum();
  EXPECT_EQ(one.Sum(), want) << "Sum changes nothing";
  // Sum with an argument appends the digest to the given bytes instead of replacing them.
  EXPECT_EQ(hex::Encode(one.Sum(bytes::Bytes{0xaa})), "aa" + hex::Encode(want));

  // Sum runs after every piece; matching the single write shows it leaves pending bytes and the
  // running length undisturbed.
  for (size_t piece : {1, 5, 31, 32, 33, 64}) {
    Hash h = NewA();
    for (size_t off = 0; off < msg.size(); off += piece) {
      h.Write(bytes::View(msg).subspan(off, std::min(piece, msg.size() - off)));
      h.Sum();
    }
    EXPECT_EQ(h.Sum(), want) << "pieces of " << piece;
  }

  one.Reset();
  // After Reset the digest equals the empty-message answer above.
  EXPECT_EQ(hex::Encode(one.Sum()), "c056d64c2383c44a58139c9b560111ac133e43fb840f838714840ca33c5f1e98");
}

// A whole block is taken by Write; Sum then adds only the length and control-sum steps.
TEST(Hash, WholeBlockAddsTwoSteps) {
  const bytes::Bytes msg = bytes::FromString(kMsg32);
  bytes::Bytes reversed(msg.rbegin(), msg.rend());
  Word256 m, len{}, zero{};
  // The block is loaded byte-reversed, so the message's first byte sits in the least significant
  // place of the big-endian word.
  std::copy(reversed.begin(), reversed.end(), m.begin());
  len[30] = 1;  // 256 bits
  const auto& sbox = gost::SboxTest;
  // The inner Step absorbs the block into zero state, the next absorbs the bit length, and the
  // outer one absorbs the control sum, which for one block is the block itself.
  Word256 h = Step(sbox, Step(sbox, Step(sbox, zero, m), len), m);
  Hash hash = NewTest();
  hash.Write(msg);
  EXPECT_EQ(hex::Encode(hash.Sum()), hex::Encode(h));
}

TEST(Registry, IDs20And21) {
  // Exactly two registrations exist. Lookup returns null and NewByID returns empty for unknown
  // IDs, as 19 and 22 on either side show.
  ASSERT_EQ(Registered().size(), 2u);
  for (auto [id, want] :
       {std::pair{kHashIDTest, "8d0f49492c91f45a68ff5c05d2c2b4ab78027b9aab5ce3feff5267c49cb985ce"},
        std::pair{kHashIDA, "c056d64c2383c44a58139c9b560111ac133e43fb840f838714840ca33c5f1e98"}}) {
    const Registration* r = Lookup(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->size, 32u);
    EXPECT_EQ(hex::Encode(r->make().Sum()), want) << id;
    auto h = NewByID(id);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(hex::Encode(h->Sum()), want) << id;
  }
  EXPECT_EQ(Lookup(19), nullptr);
  EXPECT_FALSE(NewByID(22).has_value());
}

}  // namespace
}  // namespace varkoll::crypto::uzdst::digest::uzdst11062009a2
