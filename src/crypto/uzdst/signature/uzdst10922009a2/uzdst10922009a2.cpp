/*
 * Builds and checks curves, multiplies points, parses keys, and signs and verifies digests.
 * Curve::Exp first tries the Jacobian chain and uses AffineExp only when that returns none.
 * Signing, verifying and public-key derivation use the Fast object's fixed-base table and combined
 * check when it reports prime order, and otherwise go through Exp. Every field step reduces into
 * 0..P-1 with Mod and takes a missing inverse as zero. Keys are little-endian, while digests and
 * signatures are big-endian.
 */
#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

#include <algorithm>

#include "crypto/uzdst/signature/uzdst10922009a2/fast.h"
#include "crypto/uzdst/signature/uzdst10922009a2/jacobian.h"
#include "errors/result.h"
#include "openssl/openssl.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2 {

const errors::Error ErrInvalidCurveParameters = errors::New("Invalid curve parameters");
const errors::Error ErrBadDegree = errors::New("Bad degree value");
const errors::Error ErrZeroPrivateKey = errors::New("zero private key");
const errors::Error ErrInvalidPublicKeyLength = errors::New("Invalid public key length");
const errors::Error ErrInvalidDigestLength = errors::New("Invalid input digest length");
const errors::Error ErrInvalidSignatureLength = errors::New("Invalid signature length");
const errors::Error ErrNoUsableRandom = errors::New("random source gives no usable k");

namespace {

// Working values of one point operation; each Exp has its own.
struct Scratch {
  // t holds the slope's numerator, and u its denominator and then that denominator's inverse. x3
  // and y3 collect the new coordinates, which are swapped into the caller's point at the end.
  Int t, u, lambda, x3, y3;
};

// r = a mod m, in 0..m-1 (mpz_mod, not the truncating remainder).
void Mod(mpz_ptr r, mpz_srcptr a, mpz_srcptr m) { mpz_mod(r, a, m); }

// r = a^-1 mod m, zero when a has no inverse (mpz_invert leaves r undefined then).
void Invert(mpz_ptr r, mpz_srcptr a, mpz_srcptr m) {
  // mpz_invert returns 0 when a and m share a factor. Setting r to zero then gives a zero slope,
  // so a vertical chord yields x3 = −x1 − x2 and y3 = −y1 instead of undefined values.
  if (mpz_invert(r, a, m) == 0) mpz_set_ui(r, 0);
}

// (x1, y1) += (x2, y2), affine, in place. The second point may be the first one.
void Add(const Curve& c, Int& x1, Int& y1, const Int& x2, const Int& y2, Scratch& w) {
  mpz_srcptr p = c.P.get();
  // Coordinates are compared by value, so equal points take the tangent branch even when they are
  // different objects. The chord denominator x2 − x1 would be zero for them.
  if (x1 == x2 && y1 == y2) {
    // λ = (3·x1² + A) · (2·y1)⁻¹
    mpz_mul(w.t.get(), x1.get(), x1.get());
    mpz_mul_ui(w.t.get(), w.t.get(), 3);
    mpz_add(w.t.get(), w.t.get(), c.A.get());
    // t and 2·y1 stay unreduced here. Invert works modulo p and lambda is reduced after the
    // multiply, so the result is the same.
    mpz_mul_2exp(w.u.get(), y1.get(), 1);
  } else {
    // λ = (y2 − y1) · (x2 − x1)⁻¹, the differences first reduced into 0..P−1
    mpz_sub(w.t.get(), y2.get(), y1.get());
    Mod(w.t.get(), w.t.get(), p);
    mpz_sub(w.u.get(), x2.get(), x1.get());
    Mod(w.u.get(), w.u.get(), p);
  }
  Invert(w.u.get(), w.u.get(), p);
  mpz_mul(w.lambda.get(), w.t.get(), w.u.get());
  Mod(w.lambda.get(), w.lambda.get(), p);
  // x3 = λ² − x1 − x2; y3 = λ·(x1 − x3) − y1
  mpz_mul(w.x3.get(), w.lambda.get(), w.lambda.get());
  // x2 is read before anything is written to x1. When the caller passes the same Int for both
  // points, x2 is still the old x1 here.
  mpz_sub(w.x3.get(), w.x3.get(), x1.get());
  mpz_sub(w.x3.get(), w.x3.get(), x2.get());
  Mod(w.x3.get(), w.x3.get(), p);
  mpz_sub(w.y3.get(), x1.get(), w.x3.get());
  mpz_mul(w.y3.get(), w.y3.get(), w.lambda.get());
  mpz_sub(w.y3.get(), w.y3.get(), y1.get());
  Mod(w.y3.get(), w.y3.get(), p);
  // Swapping hands the new limbs to x1 and y1 without a copy. The old values land in the scratch
  // and are overwritten on the next call.
  std::swap(x1, w.x3);
  std::swap(y1, w.y3);
}

// e = digest mod Q, with 0 taken as 1.
Int DigestNumber(const Curve& c, bytes::View digest) {
  // A digest equal to a multiple of Q reduces to 0. It is replaced by 1 so that Verify can invert
  // e modulo Q.
  Int e = Int::FromBigEndian(digest);
  Mod(e.get(), e.get(), c.Q.get());
  if (e.IsZero()) mpz_set_ui(e.get(), 1);
  return e;
}

// Bounds SignDigest's draw loop, counting every draw that gives no signature.
constexpr int kMaxDraws = 64;

// True only for 1..Q-1; zero and negatives fail.
bool InRange(const Int& v, const Int& q) { return v.Sign() > 0 && v < q; }

}  // namespace

Curve::Curve(Int p, Int q, Int a, Int b, Int bx, Int by)
    : P(std::move(p)),
      Q(std::move(q)),
      A(std::move(a)),
      B(std::move(b)),
      Bx(std::move(bx)),
      By(std::move(by)),
      fast_(detail::Fast::For(P, Q, A, B, Bx, By)) {}

tl::expected<Point, errors::Error> Curve::Exp(const Int& degree, const Int& x, const Int& y) const {
  // There is no point at infinity, and AffineExp starts from one copy of the point, so degrees 0
  // and 1 are rejected.
  if (mpz_cmp_ui(degree.get(), 2) < 0) return tl::unexpected(ErrBadDegree);
  if (auto fast = detail::JacobianExp(*this, degree, x, y)) return std::move(*fast);
  return AffineExp(degree, x, y);
}

// r starts at 1·(x, y), and each set bit of degree−1 adds tx = 2^i·(x, y). For degree 6, n = 5
// (101b): r becomes 2P by doubling, tx becomes 2P and then 4P, and r becomes 2P + 4P = 6P.
Point Curve::AffineExp(const Int& degree, const Int& x, const Int& y) const {
  Scratch w;
  Point r{x, y};
  Int tx = x, ty = y;
  Int n = degree;
  mpz_sub_ui(n.get(), n.get(), 1);
  while (!n.IsZero()) {
    if (mpz_odd_p(n.get())) Add(*this, r.x, r.y, tx, ty, w);
    mpz_fdiv_q_2exp(n.get(), n.get(), 1);
    if (n.IsZero()) break;  // the last doubling would not be used
    Add(*this, tx, ty, tx, ty, w);
  }
  return r;
}

tl::expected<CurvePtr, errors::Error> NewCurve(bytes::View p, bytes::View q, bytes::View a, bytes::View b,
                                               bytes::View bx, bytes::View by) {
  // The curve is built first so the parameters can be checked as integers. The Fast object is
  // therefore created even for parameters that are then rejected.
  auto c =
      std::make_shared<const Curve>(Int::FromBigEndian(p), Int::FromBigEndian(q), Int::FromBigEndian(a),
                                    Int::FromBigEndian(b), Int::FromBigEndian(bx), Int::FromBigEndian(by));
  // A zero Q would divide by zero in every reduction of a digest or scalar.
  if (c->P.IsZero() || c->Q.IsZero()) return tl::unexpected(ErrInvalidCurveParameters);
  // By² ≡ (Bx² + A)·Bx + B (mod P)
  Int lhs, rhs;
  // Only the final reductions matter for the congruence, so Bx and By are not reduced before
  // squaring.
  mpz_mul(lhs.get(), c->By.get(), c->By.get());
  Mod(lhs.get(), lhs.get(), c->P.get());
  mpz_mul(rhs.get(), c->Bx.get(), c->Bx.get());
  mpz_add(rhs.get(), rhs.get(), c->A.get());
  mpz_mul(rhs.get(), rhs.get(), c->Bx.get());
  mpz_add(rhs.get(), rhs.get(), c->B.get());
  Mod(rhs.get(), rhs.get(), c->P.get());
  if (lhs != rhs) return tl::unexpected(ErrInvalidCurveParameters);
  return c;
}

tl::expected<CurvePtr, errors::Error> NewCurveFromParams(const CurveParams& params) {
  return NewCurve(params.P, params.Q, params.A, params.B, params.Bx, params.By);
}

bool IsOnCurve(const Curve& c, const Int& x, const Int& y) {
  // Coordinates outside 0..P-1, including negatives, are rejected outright rather than reduced, so
  // each point has a single accepted form.
  if (x.Sign() < 0 || y.Sign() < 0 || x >= c.P || y >= c.P) return false;
  Int lhs, rhs;
  mpz_mul(lhs.get(), y.get(), y.get());
  Mod(lhs.get(), lhs.get(), c.P.get());
  mpz_mul(rhs.get(), x.get(), x.get());
  mpz_add(rhs.get(), rhs.get(), c.A.get());
  mpz_mul(rhs.get(), rhs.get(), x.get());
  mpz_add(rhs.get(), rhs.get(), c.B.get());
  Mod(rhs.get(), rhs.get(), c.P.get());
  return lhs == rhs;
}

errors::Error SecureRandom(std::span<uint8_t> out) { return openssl::RandomBytes(out); }

bytes::Bytes PublicKey::Raw() const { return bytes::Concat(x_.LittleEndian(ds_), y_.LittleEndian(ds_)); }

tl::expected<PublicKey, errors::Error> NewPublicKey(CurvePtr curve, DigestSize ds, bytes::View raw) {
  // The first ds bytes are x and the rest y; no range or curve check is made.
  if (raw.size() != 2 * size_t{ds}) return tl::unexpected(ErrInvalidPublicKeyLength);
  return PublicKey(std::move(curve), ds, Int::FromLittleEndian(raw.first(ds)),
                   Int::FromLittleEndian(raw.subspan(ds)));
}

tl::expected<bool, errors::Error> PublicKey::VerifyDigest(bytes::View digest, bytes::View signature) const {
  size_t ds = static_cast<size_t>(ds_);
  if (digest.size() != ds) return tl::unexpected(ErrInvalidDigestLength);
  if (signature.size() != 2 * ds) return tl::unexpected(ErrInvalidSignatureLength);
  // The signature holds s first and r second, so the halves are swapped into Verify's (r, s)
  // order.
  return Verify(*this, digest, Int::FromBigEndian(signature.subspan(ds)),
                Int::FromBigEndian(signature.first(ds)));
}

tl::expected<bool, errors::Error> Verify(const PublicKey& key, bytes::View digest, const Int& r,
                                         const Int& s) {
  const Curve& c = *key.GetCurve();
  // An r or s outside 1..Q-1 gives false, not an error.
  if (!InRange(r, c.Q) || !InRange(s, c.Q)) return false;
  Int v = DigestNumber(c, digest);
  // v = e⁻¹ mod Q. If e has no inverse, v is 0, z1 becomes 0 and the degree check below returns
  // ErrBadDegree.
  Invert(v.get(), v.get(), c.Q.get());
  Int z1, z2;
  mpz_mul(z1.get(), s.get(), v.get());
  Mod(z1.get(), z1.get(), c.Q.get());
  mpz_mul(z2.get(), r.get(), v.get());
  Mod(z2.get(), z2.get(), c.Q.get());
  // z2 = −r·v mod Q, written as Q − (r·v mod Q). It equals Q itself when r·v ≡ 0.
  mpz_sub(z2.get(), c.Q.get(), z2.get());
  if (mpz_cmp_ui(z1.get(), 2) < 0 || mpz_cmp_ui(z2.get(), 2) < 0) return tl::unexpected(ErrBadDegree);
  // The combined check runs only on prime-order curves. When it returns none, the two Exp calls
  // below decide instead.
  if (c.Fast().PrimeOrder()) {
    if (auto fast = c.Fast().VerifyCheck(z1, z2, key.GetX(), key.GetY(), r)) return *fast;
  }
  VK_TRY_ASSIGN(auto p1, c.Exp(z1, c.Bx, c.By));
  VK_TRY_ASSIGN(auto p2, c.Exp(z2, key.GetX(), key.GetY()));
  // Only the x of the sum is needed.
  Int lambda, t;
  // The chord formula alone is used. Equal x coordinates invert to zero and give a zero slope.
  mpz_sub(t.get(), p2.x.get(), p1.x.get());
  Mod(t.get(), t.get(), c.P.get());
  Invert(t.get(), t.get(), c.P.get());
  mpz_sub(lambda.get(), p2.y.get(), p1.y.get());
  mpz_mul(lambda.get(), lambda.get(), t.get());
  Mod(lambda.get(), lambda.get(), c.P.get());
  Int x;
  mpz_mul(x.get(), lambda.get(), lambda.get());
  mpz_sub(x.get(), x.get(), p1.x.get());
  mpz_sub(x.get(), x.get(), p2.x.get());
  Mod(x.get(), x.get(), c.P.get());
  // x is reduced modulo P and then modulo Q, the same way signing derives r from the point's x.
  Mod(x.get(), x.get(), c.Q.get());
  return x == r;
}

tl::expected<PrivateKey, errors::Error> NewPrivateKey(CurvePtr curve, DigestSize ds, bytes::View raw) {
  // raw may be any length, and d is not reduced modulo Q.
  Int d = Int::FromLittleEndian(raw);
  if (d.IsZero()) return tl::unexpected(ErrZeroPrivateKey);
  return PrivateKey(std::move(curve), ds, std::move(d));
}

bytes::Bytes PrivateKey::Raw() const { return key_.LittleEndian(ds_); }

tl::expected<PublicKey, errors::Error> PrivateKey::PublicKey() const {
  // The fixed-base table is used only for 2 ≤ d < Q on a prime-order curve. Otherwise Exp runs,
  // and for d = 1 it returns ErrBadDegree.
  if (mpz_cmp_ui(key_.get(), 2) >= 0 && key_ < c_->Q && c_->Fast().PrimeOrder()) {
    auto [x, y] = c_->Fast().BaseMultiple(key_);
    return uzdst10922009a2::PublicKey(c_, ds_, std::move(x), std::move(y));
  }
  VK_TRY_ASSIGN(auto p, c_->Exp(key_, c_->Bx, c_->By));
  return uzdst10922009a2::PublicKey(c_, ds_, std::move(p.x), std::move(p.y));
}

std::optional<PublicKey> PrivateKey::Public() const {
  // Public drops the error that PublicKey returned.
  auto pub = PublicKey();
  if (!pub) return std::nullopt;
  return std::move(*pub);
}

tl::expected<bytes::Bytes, errors::Error> PrivateKey::SignDigest(bytes::View digest,
                                                                 const RandomSource& rand) const {
  size_t ds = static_cast<size_t>(ds_);
  if (digest.size() != ds) return tl::unexpected(ErrInvalidDigestLength);
  const Curve& c = *c_;
  Int e = DigestNumber(c, digest);
  // k is below Q once reduced, so the constant-time fixed-base multiple gives Exp's result.
  const bool fast = c.Fast().PrimeOrder();
  bytes::Bytes draw(ds);
  Int r, s;
  // A working source needs a second draw with a chance of about 2^-128; a broken one (all
  // zeros, say) must not hang the caller.
  for (int attempt = 0;; ++attempt) {
    // An error from rand is returned at once. Draws rejected for k, r or s being zero count toward
    // kMaxDraws.
    if (attempt == kMaxDraws) return tl::unexpected(ErrNoUsableRandom);
    if (auto err = rand(draw)) return tl::unexpected(err);
    Int k = Int::FromBigEndian(draw);
    Mod(k.get(), k.get(), c.Q.get());
    if (k.IsZero()) continue;
    // k = 1 takes the Exp path, whose degree check makes SignDigest return ErrBadDegree.
    if (mpz_cmp_ui(k.get(), 2) >= 0 && fast) {
      Mod(r.get(), c.Fast().BaseMultiple(k).first.get(), c.Q.get());
    } else {
      VK_TRY_ASSIGN(auto p, c.Exp(k, c.Bx, c.By));
      Mod(r.get(), p.x.get(), c.Q.get());
    }
    // Verify would reject an r or s of zero through InRange, so such a draw is discarded.
    if (r.IsZero()) continue;
    // s = (d·r + k·e) mod Q
    mpz_mul(s.get(), key_.get(), r.get());
    mpz_addmul(s.get(), k.get(), e.get());
    Mod(s.get(), s.get(), c.Q.get());
    // The loop exits only here, with r and s both in 1..Q-1.
    if (!s.IsZero()) break;
  }
  // The last draw's bytes are zeroed before the result is built.
  std::fill(draw.begin(), draw.end(), 0);
  // s comes first, then r, each big-endian in ds bytes.
  return bytes::Concat(s.BigEndian(ds), r.BigEndian(ds));
}

tl::expected<bytes::Bytes, errors::Error> PrivateKey::Sign(const RandomSource& rand,
                                                           bytes::View digest) const {
  // The reversed copy turns a little-endian digest into SignDigest's big-endian form. The argument
  // order is the reverse of SignDigest's.
  return SignDigest(bytes::Reversed(digest), rand);
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2
