/*
 * Tests the signature scheme against a worked example on kRFCCurve: key derivation, raw byte
 * forms, signing, verification and the checks on input lengths and ranges. The fixture builds the
 * curve, a private key from the reversed kD bytes, and the public key derived from it; the tests
 * then share all three. Draws supplies fixed nonces, so signatures are deterministic and can be
 * compared with kSig. The Curve and PrivateKey tests build their own curve. They check error texts
 * and degree limits, and that Exp matches AffineExp even where JacobianExp gives up.
 */
#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/uzdst/signature/uzdst10922009a2/jacobian.h"
#include "hex/hex.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2 {
namespace {

bytes::Bytes H(std::string_view s) {
  auto b = hex::Decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(bytes::Bytes{});
}

// The example of RFC 5832 section 7.1 (its curve is the RFC 4357 test parameter set).
const CurveParams kRFCCurve = {
    H("8000000000000000000000000000000000000000000000000000000000000431"),
    H("8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3"),
    H("0000000000000000000000000000000000000000000000000000000000000007"),
    H("5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e"),
    H("0000000000000000000000000000000000000000000000000000000000000002"),
    H("08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8"),
};
// All values are big-endian hex: the private key, the public key's coordinates, the digest and the
// nonce. kSig is s followed by r, 32 bytes each.
constexpr std::string_view kD = "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28";
constexpr std::string_view kQx = "7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b";
constexpr std::string_view kQy = "26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da";
constexpr std::string_view kE = "2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5";
constexpr std::string_view kK = "77105c9b20bcd3122823c8cf6fcc7b956de33814e95b7fe64fed924594dceab3";
constexpr std::string_view kSig =
    "01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40"
    "41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493";

// A source that hands out the given draws in turn.
RandomSource Draws(std::vector<bytes::Bytes> draws) {
  // The list and its cursor live behind a shared_ptr, so every copy of the returned function
  // advances the same position across the draws one signing makes.
  auto state = std::make_shared<std::pair<std::vector<bytes::Bytes>, size_t>>(std::move(draws), 0);
  return [state](std::span<uint8_t> out) -> errors::Error {
    auto& [list, next] = *state;
    // Once the list runs out, this error is handed to the signer, which passes it back unchanged.
    if (next == list.size()) return errors::New("out of draws");
    const bytes::Bytes& d = list[next++];
    // A draw of the wrong length fails the test, but only the overlapping bytes are copied.
    EXPECT_EQ(d.size(), out.size());
    std::copy_n(d.begin(), std::min(d.size(), out.size()), out.begin());
    return nullptr;
  };
}

// priv and pub are optional because their factories return expected values. An ASSERT failing in
// SetUp leaves them empty and stops the test.
struct Fixture : ::testing::Test {
  void SetUp() override {
    auto c = NewCurveFromParams(kRFCCurve);
    ASSERT_TRUE(c.has_value());
    curve = *c;
    // The raw private key is little-endian, so the big-endian kD is reversed before use.
    auto k = NewPrivateKey(curve, DefaultDigestSize, bytes::Reversed(H(kD)));
    ASSERT_TRUE(k.has_value());
    priv.emplace(std::move(*k));
    auto p = priv->PublicKey();
    ASSERT_TRUE(p.has_value());
    pub.emplace(std::move(*p));
  }
  CurvePtr curve;
  std::optional<PrivateKey> priv;
  std::optional<PublicKey> pub;
};

using RFC5832 = Fixture;

TEST_F(RFC5832, KeysAndRawForms) {
  EXPECT_EQ(hex::Encode(pub->GetX().BigEndian(32)), kQx);
  EXPECT_EQ(hex::Encode(pub->GetY().BigEndian(32)), kQy);
  // GetKey gives the number, shown big-endian; Raw keeps the little-endian bytes, so Raw starts
  // with kD's last four bytes reversed.
  EXPECT_EQ(hex::Encode(priv->GetKey().BigEndian()), kD);
  EXPECT_EQ(priv->Raw(), bytes::Reversed(H(kD)));
  EXPECT_EQ(hex::Encode(priv->Raw()).substr(0, 8), "283bec91");
  // The raw public key is X little-endian followed by Y little-endian, 64 bytes in all.
  // NewPublicKey must read it back to the same point and the same bytes.
  const bytes::Bytes raw = bytes::Concat(bytes::Reversed(H(kQx)), bytes::Reversed(H(kQy)));
  EXPECT_EQ(pub->Raw(), raw);
  auto again = NewPublicKey(curve, 32, raw);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->GetX(), pub->GetX());
  EXPECT_EQ(again->GetY(), pub->GetY());
  EXPECT_EQ(again->Raw(), raw);
  EXPECT_EQ(priv->Public()->Raw(), raw);
}

TEST_F(RFC5832, SignAndVerify) {
  const bytes::Bytes digest = H(kE);
  auto sig = priv->SignDigest(digest, Draws({H(kK)}));
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_EQ(hex::Encode(*sig), kSig);
  EXPECT_EQ(digest, H(kE)) << "the digest is only read";
  EXPECT_EQ(pub->VerifyDigest(digest, *sig), true);

  // Bits 0, 7, 100 and 255 of the digest are flipped one at a time, at byte bit/8. Each must yield
  // false, not an error.
  for (size_t bit : {0, 7, 100, 255}) {
    bytes::Bytes d = digest;
    d[bit / 8] ^= uint8_t(1 << (bit % 8));
    auto v = pub->VerifyDigest(d, *sig);
    ASSERT_TRUE(v.has_value()) << bit;
    EXPECT_FALSE(*v) << "digest bit " << bit;
    bytes::Bytes s = *sig;
    // Here the byte index is bit/4 (0, 1, 25, 63), so flips land in both the s half and the r
    // half. Either an error or false counts as rejection.
    s[bit / 4] ^= uint8_t(1 << (bit % 8));
    auto vs = pub->VerifyDigest(digest, s);
    EXPECT_TRUE(!vs.has_value() || !*vs) << "signature bit " << bit;
  }

  // A draw of Q is k = 0 and is drawn again.
  auto redrawn = priv->SignDigest(digest, Draws({kRFCCurve.Q, H(kK)}));
  // After redrawing, the second draw is kK, so the result equals the plain signature.
  ASSERT_TRUE(redrawn.has_value());
  EXPECT_EQ(hex::Encode(*redrawn), kSig);
}

TEST_F(RFC5832, SignTakesTheDigestLittleEndian) {
  const bytes::Bytes le = bytes::Reversed(H(kE));
  // Sign takes the random source first and a little-endian digest, which is why the reversed kE
  // gives the same kSig.
  auto sig = priv->Sign(Draws({H(kK)}), le);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(hex::Encode(*sig), kSig);
  EXPECT_EQ(le, bytes::Reversed(H(kE))) << "the caller's digest is left alone";
}

TEST_F(RFC5832, DigestNumberZeroIsOne) {
  // The digest number is reduced modulo Q and a zero becomes 1. A zero digest and Q itself
  // therefore sign exactly like the digest 1.
  const bytes::Bytes zero(32, 0), one = H("0000000000000000000000000000000000000000000000000000000000000001");
  auto s0 = priv->SignDigest(zero, Draws({H(kK)}));
  auto sq = priv->SignDigest(kRFCCurve.Q, Draws({H(kK)}));
  auto s1 = priv->SignDigest(one, Draws({H(kK)}));
  ASSERT_TRUE(s0 && sq && s1);
  EXPECT_EQ(*s0, *s1);
  EXPECT_EQ(*sq, *s1);
  EXPECT_EQ(pub->VerifyDigest(zero, *s0), true);
  EXPECT_EQ(pub->VerifyDigest(kRFCCurve.Q, *s0), true);
}

TEST_F(RFC5832, LengthAndRangeChecks) {
  const bytes::Bytes digest = H(kE), sig = H(kSig);
  // Digests of 0, 31 and 33 bytes are rejected both when signing and when verifying.
  for (size_t n : {0, 31, 33}) {
    bytes::Bytes d(n, 1);
    auto s = priv->SignDigest(d, Draws({H(kK)}));
    ASSERT_FALSE(s.has_value()) << n;
    EXPECT_EQ(s.error().Text(), "Invalid input digest length");
    auto v = pub->VerifyDigest(d, sig);
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error(), ErrInvalidDigestLength);
  }
  for (size_t n : {0, 63, 65}) {
    auto v = pub->VerifyDigest(digest, bytes::Bytes(n, 1));
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error().Text(), "Invalid signature length");
  }
  // r or s outside 1..Q-1: not valid, no error.
  const bytes::Bytes s(sig.begin(), sig.begin() + 32), r(sig.begin() + 32, sig.end());
  // All-zero bytes, r = Q, s = Q and s = 0 each verify as false rather than as an error.
  for (const auto& [name, bad] :
       {std::pair{"zeros", bytes::Bytes(64, 0)}, std::pair{"r = Q", bytes::Concat(s, kRFCCurve.Q)},
        std::pair{"s = Q", bytes::Concat(kRFCCurve.Q, r)},
        std::pair{"s = 0", bytes::Concat(bytes::Bytes(32, 0), r)}}) {
    EXPECT_EQ(pub->VerifyDigest(digest, bad), false) << name;
  }
  for (size_t n : {0, 63, 65}) {
    auto k = NewPublicKey(curve, 32, bytes::Bytes(n, 1));
    ASSERT_FALSE(k.has_value()) << n;
    EXPECT_EQ(k.error().Text(), "Invalid public key length");
  }
}

TEST_F(RFC5832, RandomSource) {
  // The source's own error passes through unchanged when no draw is left.
  auto failed = priv->SignDigest(H(kE), Draws({}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "out of draws");

  auto zeros = [](std::span<uint8_t> out) -> errors::Error {
    std::fill(out.begin(), out.end(), 0);
    return nullptr;
  };
  // A source that only ever gives zeros ends in ErrNoUsableRandom instead of retrying forever.
  auto stuck = priv->SignDigest(H(kE), zeros);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), ErrNoUsableRandom);

  // The default source draws fresh nonces, so two signatures of the same digest differ, yet both
  // verify.
  auto a = priv->SignDigest(H(kE));
  auto b = priv->SignDigest(H(kE));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(pub->VerifyDigest(H(kE), *a), true);
  EXPECT_EQ(pub->VerifyDigest(H(kE), *b), true);
}

TEST_F(RFC5832, VerifiesOnManyThreadsAtOnce) {
  const bytes::Bytes digest = H(kE), sig = H(kSig);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Four threads each make ten verifications on the shared key and curve, and all 40 must succeed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (pub->VerifyDigest(digest, sig) == true) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(Curve, Errors) {
  CurveParams moved = kRFCCurve;
  // Flipping the low bit of By moves the base point off the curve, which NewCurveFromParams
  // rejects.
  moved.By.back() ^= 1;
  auto c = NewCurveFromParams(moved);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "Invalid curve parameters");
  CurveParams zero_p = kRFCCurve;
  zero_p.P = bytes::Bytes(32, 0);
  EXPECT_EQ(NewCurveFromParams(zero_p).error(), ErrInvalidCurveParameters);
  CurveParams zero_q = kRFCCurve;
  zero_q.Q = bytes::Bytes(32, 0);
  EXPECT_EQ(NewCurveFromParams(zero_q).error(), ErrInvalidCurveParameters);
  // Empty values for every parameter are rejected with the same error.
  EXPECT_EQ(NewCurve({}, {}, {}, {}, {}, {}).error(), ErrInvalidCurveParameters);

  auto curve = NewCurveFromParams(kRFCCurve).value();
  for (long d : {1, 0, -1}) {
    // Int is built from an unsigned long, so −1 is made by negating 1.
    Int deg(static_cast<unsigned long>(d < 0 ? 1 : d));
    if (d < 0) mpz_neg(deg.get(), deg.get());
    auto p = curve->Exp(deg, curve->Bx, curve->By);
    ASSERT_FALSE(p.has_value()) << d;
    EXPECT_EQ(p.error().Text(), "Bad degree value");
  }
}

TEST(Curve, ExpDoublesAndAdds) {
  auto c = NewCurveFromParams(kRFCCurve).value();
  auto two = c->Exp(Int(2), c->Bx, c->By);
  auto four = c->Exp(Int(4), c->Bx, c->By);
  auto five = c->Exp(Int(5), c->Bx, c->By);
  ASSERT_TRUE(two && four && five);
  // Doubling 2·G must land on the same point as computing 4·G directly.
  auto four2 = c->Exp(Int(2), two->x, two->y);
  ASSERT_TRUE(four2);
  EXPECT_EQ(four2->x, four->x);
  EXPECT_EQ(four2->y, four->y);
  // (Q − 1)·G = −G
  Int qm1 = c->Q;
  mpz_sub_ui(qm1.get(), qm1.get(), 1);
  auto neg = c->Exp(qm1, c->Bx, c->By);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->x, c->Bx);
  Int sum;
  mpz_add(sum.get(), neg->y.get(), c->By.get());
  // (Q − 1)·G has y equal to P − By, so the sum of the two y values is exactly P.
  EXPECT_EQ(sum, c->P);
  // The inputs are left alone.
  EXPECT_EQ(hex::Encode(c->Bx.BigEndian(32)), hex::Encode(kRFCCurve.Bx));
}

// Exp gives the affine algorithm's result everywhere, the degenerate chains included.
TEST(Curve, ExpEqualsTheAffineChain) {
  auto c = NewCurveFromParams(kRFCCurve).value();
  int fallbacks = 0;
  auto same = [&](const Int& d, const Int& x, const Int& y, const std::string& what) {
    // A failed JacobianExp is counted as a fallback. Exp must still match AffineExp in every case.
    if (!detail::JacobianExp(*c, d, x, y)) ++fallbacks;
    auto got = c->Exp(d, x, y);
    ASSERT_TRUE(got.has_value()) << what;
    Point want = c->AffineExp(d, x, y);
    EXPECT_EQ(got->x, want.x) << what;
    EXPECT_EQ(got->y, want.y) << what;
  };
  for (unsigned long d = 2; d < 70; ++d) same(Int(d), c->Bx, c->By, "degree " + std::to_string(d));
  // Degrees Q + k and 2(Q + k) for k from 0 to 3 sit on or just past multiples of Q.
  for (unsigned long k : {0, 1, 2, 3}) {
    Int d = c->Q;
    mpz_add_ui(d.get(), d.get(), k);
    same(d, c->Bx, c->By, "Q + " + std::to_string(k));
    mpz_mul_ui(d.get(), d.get(), 2);
    same(d, c->Bx, c->By, "2(Q + " + std::to_string(k) + ")");
  }
  Int d = Int::FromBigEndian(H(kK));
  same(d, c->Bx, c->By, "k");
  Int big_x = c->Bx;
  mpz_add(big_x.get(), big_x.get(), c->P.get());
  // These inputs use an x not reduced modulo P, a y of zero, and a y equal to P.
  same(Int(3), big_x, c->By, "x not reduced");
  same(Int(5), Int(5), Int(0), "y zero");
  same(Int(6), Int(5), c->P, "y = P");
  // At least five of these checks must have needed the affine road.
  EXPECT_GE(fallbacks, 5) << "the degenerate chains take the affine road";
}

TEST(PrivateKey, RawForms) {
  auto c = NewCurveFromParams(kRFCCurve).value();
  // An all-zero raw key and an empty raw key both give ErrZeroPrivateKey.
  auto zero = NewPrivateKey(c, 32, bytes::Bytes(32, 0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text(), "zero private key");
  EXPECT_EQ(NewPrivateKey(c, 32, {}).error(), ErrZeroPrivateKey);

  bytes::Bytes raw_one(32, 0);
  raw_one[0] = 1;
  // The raw key is little-endian, so a leading byte of 1 is the key 1. Deriving a public key from
  // it is a degree-1 Exp and fails.
  auto one = NewPrivateKey(c, 32, raw_one);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->GetKey(), Int(1));
  EXPECT_EQ(one->Raw(), raw_one);
  EXPECT_EQ(one->PublicKey().error().Text(), "Bad degree value");
  EXPECT_FALSE(one->Public().has_value());

  // A raw key longer than ds keeps all its bytes in Raw.
  bytes::Bytes long_raw(33, 0);
  // A 33-byte raw key keeps all its bytes. A 1-byte key is padded with zeros at the end, which
  // keeps its value 5 in little-endian form.
  long_raw[32] = 2;
  EXPECT_EQ(NewPrivateKey(c, 32, long_raw).value().Raw(), long_raw);
  bytes::Bytes short_raw = {5};
  bytes::Bytes padded(32, 0);
  padded[0] = 5;
  EXPECT_EQ(NewPrivateKey(c, 32, short_raw).value().Raw(), padded);
}

}  // namespace
}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2
