// The point arithmetic against OpenSSL's EC_GROUP with the same curve parameters, as an
// independent oracle for random scalars on every named set.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/uzdst/uzdst.h"
#include "hex/hex.h"

namespace varkoll::crypto::uzdst {
namespace {

// One deleter overloaded for each OpenSSL type, so the same struct serves every unique_ptr in this
// file.
struct Free {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using BN = std::unique_ptr<BIGNUM, Free>;

// Reads the bytes as a big-endian number into a new BIGNUM owned by the returned pointer.
BN ToBN(bytes::View b) { return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Left-pads to 32 bytes to match BigEndian(32). A value needing more room makes BN_bn2binpad fail,
// and the EXPECT reports it.
bytes::Bytes FromBN(const BIGNUM* v) {
  bytes::Bytes out(32);
  EXPECT_EQ(BN_bn2binpad(v, out.data(), 32), 32);
  return out;
}

TEST(Oracle, ExpMatchesOpenSSL) {
  std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  for (const auto& [name, p] : ParamsByName()) {
    SCOPED_TRACE(name);
    std::unique_ptr<EC_GROUP, Free> group(
        EC_GROUP_new_curve_GFp(ToBN(p.P).get(), ToBN(p.A).get(), ToBN(p.B).get(), ctx.get()));
    ASSERT_TRUE(group);
    std::unique_ptr<EC_POINT, Free> g(EC_POINT_new(group.get()));
    ASSERT_EQ(
        EC_POINT_set_affine_coordinates(group.get(), g.get(), ToBN(p.Bx).get(), ToBN(p.By).get(), ctx.get()),
        1);
    // The base point is the generator, with order Q and cofactor 1, so that EC_POINT_mul with a
    // generator scalar gives k·G.
    ASSERT_EQ(EC_GROUP_set_generator(group.get(), g.get(), ToBN(p.Q).get(), BN_value_one()), 1);
    auto curve = sig::NewCurveFromParams(p).value();

    for (int i = 0; i < 8; ++i) {
      bytes::Bytes k(32);
      ASSERT_EQ(RAND_bytes(k.data(), 32), 1);
      if (i == 0) k = p.Q, k.back() -= 1;  // Q − 1: the negative of the base point
      BN kbn = ToBN(k);
      // Reduced modulo Q. Values 0 and 1 are skipped because Exp rejects degrees below 2.
      BN_mod(kbn.get(), kbn.get(), ToBN(p.Q).get(), ctx.get());
      if (BN_cmp(kbn.get(), BN_value_one()) <= 0) continue;
      std::unique_ptr<EC_POINT, Free> r(EC_POINT_new(group.get()));
      ASSERT_EQ(EC_POINT_mul(group.get(), r.get(), kbn.get(), nullptr, nullptr, ctx.get()), 1);
      BN x(BN_new()), y(BN_new());
      ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), y.get(), ctx.get()), 1);

      auto got = curve->Exp(sig::Int::FromBigEndian(FromBN(kbn.get())), curve->Bx, curve->By);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(hex::Encode(got->x.BigEndian(32)), hex::Encode(FromBN(x.get()))) << hex::Encode(k);
      EXPECT_EQ(hex::Encode(got->y.BigEndian(32)), hex::Encode(FromBN(y.get()))) << hex::Encode(k);

      // The same multiple of a point other than the base point.
      auto again = curve->Exp(sig::Int::FromBigEndian(FromBN(kbn.get())), got->x, got->y);
      std::unique_ptr<EC_POINT, Free> r2(EC_POINT_new(group.get()));
      // With the point argument, OpenSSL multiplies r itself, which gives k·(k·G) to compare with
      // the second Exp.
      ASSERT_EQ(EC_POINT_mul(group.get(), r2.get(), nullptr, r.get(), kbn.get(), ctx.get()), 1);
      ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), r2.get(), x.get(), y.get(), ctx.get()), 1);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(hex::Encode(again->x.BigEndian(32)), hex::Encode(FromBN(x.get())));
      EXPECT_EQ(hex::Encode(again->y.BigEndian(32)), hex::Encode(FromBN(y.get())));
    }
  }
}

}  // namespace
}  // namespace varkoll::crypto::uzdst
