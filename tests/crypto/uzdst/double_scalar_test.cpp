// The fast signing and verification roads against the plain affine algorithm, on every named
// set (each of the three field reductions), with the scalars and keys where a shortcut would
// part from it: z1 or z2 of 0, 1, 2 or Q − 1, a public key of G or −G, z1·G = ±z2·Q (where
// the last affine step divides by zero), keys off the curve or not reduced.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/uzdst/signature/uzdst10922009a2/fast.h"
#include "crypto/uzdst/uzdst.h"
#include "hex/hex.h"

namespace varkoll::crypto::uzdst {
namespace {

using sig::Int;

Int Random(const Int& below) {
  bytes::Bytes b(40);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(b.size())), 1);
  Int v = Int::FromBigEndian(b);
  mpz_mod(v.get(), v.get(), below.get());
  return v;
}

Int Mod(Int v, const Int& m) {
  mpz_mod(v.get(), v.get(), m.get());
  return v;
}

Int Inverse(const Int& v, const Int& m) {
  Int r;
  if (mpz_invert(r.get(), v.get(), m.get()) == 0) mpz_set_ui(r.get(), 0);
  return r;
}

Int Plus(const Int& a, long k) {
  Int r = a;
  if (k >= 0) {
    mpz_add_ui(r.get(), r.get(), static_cast<unsigned long>(k));
  } else {
    mpz_sub_ui(r.get(), r.get(), static_cast<unsigned long>(-k));
  }
  return r;
}

Int Times(const Int& a, const Int& b, const Int& m) {
  Int r;
  mpz_mul(r.get(), a.get(), b.get());
  return Mod(r, m);
}

// Verify as the affine algorithm states it, step by step on plain integers.
std::string PlainVerify(const sig::Curve& c, const Int& x, const Int& y, const Int& e0, const Int& r,
                        const Int& s) {
  if (r.Sign() <= 0 || r >= c.Q || s.Sign() <= 0 || s >= c.Q) return "not valid";
  Int e = Mod(e0, c.Q);
  if (e.IsZero()) e = Int(1);
  Int v = Inverse(e, c.Q);
  Int z1 = Times(s, v, c.Q), z2 = Times(r, v, c.Q);
  mpz_sub(z2.get(), c.Q.get(), z2.get());
  if (z1 < Int(2) || z2 < Int(2)) return "Bad degree value";
  sig::Point p1 = c.AffineExp(z1, c.Bx, c.By), p2 = c.AffineExp(z2, x, y);
  Int t, lambda, sx;
  mpz_sub(t.get(), p2.x.get(), p1.x.get());
  t = Inverse(Mod(t, c.P), c.P);
  mpz_sub(lambda.get(), p2.y.get(), p1.y.get());
  lambda = Times(lambda, t, c.P);
  mpz_mul(sx.get(), lambda.get(), lambda.get());
  mpz_sub(sx.get(), sx.get(), p1.x.get());
  mpz_sub(sx.get(), sx.get(), p2.x.get());
  sx = Mod(Mod(sx, c.P), c.Q);
  return sx == r ? "valid" : "not valid";
}

std::string Outcome(const tl::expected<bool, errors::Error>& v) {
  if (!v) return v.error().Text();
  return *v ? "valid" : "not valid";
}

struct Named {
  std::string_view set;
  const char* reduction;
};
void PrintTo(const Named& n, std::ostream* os) { *os << n.set; }

class DoubleScalar : public ::testing::TestWithParam<Named> {
 protected:
  void SetUp() override {
    curve = sig::NewCurveFromParams(ParamsByName().find(GetParam().set)->second).value();
    qm1 = Plus(curve->Q, -1);
  }
  sig::CurvePtr curve;
  Int qm1;
};

TEST_P(DoubleScalar, ReductionAndRoadChosen) {
  EXPECT_STREQ(curve->Fast().Reduction(), GetParam().reduction);
  EXPECT_TRUE(curve->Fast().PrimeOrder());
  // A curve whose base point has another order keeps the plain road.
  auto params = ParamsByName().find(GetParam().set)->second;
  params.Q = Plus(curve->Q, 2).BigEndian(32);
  auto other = sig::NewCurveFromParams(params).value();
  EXPECT_FALSE(other->Fast().PrimeOrder());
}

// Every verification the table yields agrees with the plain algorithm: valid, not valid or
// the degree error.
TEST_P(DoubleScalar, VerifyAgreesWithThePlainAlgorithm) {
  const sig::Curve& c = *curve;
  const Int d = Plus(Random(Plus(c.Q, -3)), 2);
  const sig::Point q = c.AffineExp(d, c.Bx, c.By);
  Int neg_by, big_x;
  mpz_sub(neg_by.get(), c.P.get(), c.By.get());
  mpz_add(big_x.get(), q.x.get(), c.P.get());
  struct Key {
    std::string name;
    Int x, y;
    Int log;  // the key's scalar, zero when it has none
  };
  const std::vector<Key> keys = {
      {"random", q.x, q.y, d},
      {"G", c.Bx, c.By, Int(1)},
      {"-G", c.Bx, neg_by, qm1},
      {"off the curve", q.x, Mod(Plus(q.y, 1), c.P), Int()},
      {"x not reduced", big_x, q.y, Int()},
  };

  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    // With e = 1, z1 = s and z2 = Q − r.
    std::vector<std::pair<Int, Int>> z = {
        {Int(0), Int(5)}, {Int(1), Int(5)}, {Int(5), Int(1)}, {Int(5), Int(0)}, {Int(2), Int(2)},
        {qm1, qm1},       {Int(2), qm1},    {qm1, Int(2)},    {Random(c.Q), Random(c.Q)},
    };
    if (!key.log.IsZero()) {
      const Int z2 = Plus(Random(Plus(c.Q, -3)), 2);
      const Int same = Times(z2, key.log, c.Q);  // z1·G = z2·Q
      Int opposite;
      mpz_sub(opposite.get(), c.Q.get(), same.get());  // z1·G = −z2·Q
      z.push_back({same, z2});
      z.push_back({opposite, z2});
    }
    const sig::PublicKey pub(curve, 32, key.x, key.y);
    for (const auto& [z1, z2] : z) {
      Int r;
      mpz_sub(r.get(), c.Q.get(), z2.get());
      const std::string want = PlainVerify(c, key.x, key.y, Int(1), r, z1);
      auto got = sig::Verify(pub, Int(1).BigEndian(32), r, z1);
      EXPECT_EQ(Outcome(got), want) << "z1 " << z1.String() << " z2 " << z2.String();
    }
  }
}

// A signature the affine algorithm accepts only through its zero-inverse rule (z1·G = z2·Q,
// x taken as −2·x1) is accepted here too, and one off by one in s is not.
TEST_P(DoubleScalar, DegenerateAcceptanceIsKept) {
  const sig::Curve& c = *curve;
  const Int d = Plus(Random(Plus(c.Q, -3)), 2);
  const sig::Point q = c.AffineExp(d, c.Bx, c.By);
  const sig::PublicKey pub(curve, 32, q.x, q.y);
  for (int round = 0; round < 4; ++round) {
    const Int z1 = Plus(Random(Plus(c.Q, -3)), 2);
    const sig::Point p1 = c.AffineExp(z1, c.Bx, c.By);
    Int x = Mod(p1.x, c.P);
    mpz_mul_ui(x.get(), x.get(), 2);
    mpz_sub(x.get(), c.P.get(), x.get());
    const Int r = Mod(Mod(x, c.P), c.Q);
    const Int z2 = Times(z1, Inverse(d, c.Q), c.Q);
    // z2 = −r·v, z1 = s·v with v = 1/e
    Int v;
    mpz_sub(v.get(), c.Q.get(), z2.get());
    v = Times(v, Inverse(r, c.Q), c.Q);
    const Int e = Inverse(v, c.Q);
    const Int s = Times(z1, e, c.Q);
    if (r.IsZero() || s.IsZero() || e.IsZero()) continue;
    EXPECT_EQ(PlainVerify(c, q.x, q.y, e, r, s), "valid");
    EXPECT_EQ(Outcome(sig::Verify(pub, e.BigEndian(32), r, s)), "valid");
    EXPECT_EQ(Outcome(sig::Verify(pub, e.BigEndian(32), r, Plus(s, 1))),
              PlainVerify(c, q.x, q.y, e, r, Plus(s, 1)));
  }
}

// The constant-time fixed-base multiple against the affine chain, at both ends of the range
// and at random; through the public key and through a signature with k injected.
TEST_P(DoubleScalar, BaseMultipleAgreesWithTheAffineChain) {
  const sig::Curve& c = *curve;
  std::vector<Int> ks = {Int(2), Int(3), Int(32), Int(33), Plus(c.Q, -2), qm1};
  for (int i = 0; i < 6; ++i) ks.push_back(Plus(Random(Plus(c.Q, -2)), 2));
  Int pow = Int(1);
  mpz_mul_2exp(pow.get(), pow.get(), 252);
  ks.push_back(Mod(pow, c.Q));
  const bytes::Bytes digest = hex::Decode("2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5").value();
  const Int e = Mod(Int::FromBigEndian(digest), c.Q);
  for (const Int& k : ks) {
    SCOPED_TRACE(k.String());
    const sig::Point want = c.AffineExp(k, c.Bx, c.By);
    auto priv = sig::NewPrivateKey(curve, 32, k.LittleEndian(32)).value();
    auto pub = priv.PublicKey();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->GetX(), want.x);
    EXPECT_EQ(pub->GetY(), want.y);

    // signing with k as the draw and k as the key: s = k·r + k·e
    const bytes::Bytes draw = k.BigEndian(32);
    auto sigbytes = priv.SignDigest(digest, [&](std::span<uint8_t> out) -> errors::Error {
      std::copy(draw.begin(), draw.end(), out.begin());
      return nullptr;
    });
    const Int r = Mod(want.x, c.Q);
    if (r.IsZero()) {  // (Q − 1)·G on the C set, whose base point has x = 0: drawn again
      ASSERT_FALSE(sigbytes.has_value());
      EXPECT_EQ(sigbytes.error(), sig::ErrNoUsableRandom);
      continue;
    }
    ASSERT_TRUE(sigbytes.has_value()) << sigbytes.error().Text();
    Int s;
    mpz_add(s.get(), r.get(), e.get());
    s = Times(s, k, c.Q);
    EXPECT_EQ(hex::Encode(*sigbytes), hex::Encode(bytes::Concat(s.BigEndian(32), r.BigEndian(32))));
    EXPECT_EQ(pub->VerifyDigest(digest, *sigbytes), true);
  }
  // k = 1 after reduction is the degree error, as Exp gives it
  auto one = sig::NewPrivateKey(curve, 32, Int(5).LittleEndian(32)).value();
  const bytes::Bytes q1 = Plus(c.Q, 1).BigEndian(32);
  auto failed = one.SignDigest(digest, [&](std::span<uint8_t> out) -> errors::Error {
    std::copy(q1.begin(), q1.end(), out.begin());
    return nullptr;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Bad degree value");
}

INSTANTIATE_TEST_SUITE_P(Sets, DoubleScalar,
                         ::testing::Values(Named{kParamSetTest, "2^255+c"}, Named{kParamSetA, "2^256-c"},
                                           Named{kParamSetB, "2^255+c"}, Named{kParamSetC, "montgomery"}),
                         [](const auto& info) {
                           std::string n(info.param.set.substr(info.param.set.rfind('-') + 1));
                           return n;
                         });

}  // namespace
}  // namespace varkoll::crypto::uzdst
