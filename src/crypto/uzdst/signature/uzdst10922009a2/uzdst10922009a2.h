// Package uzdst10922009a2: elliptic curves over a prime field, keys on them and the
// O'z DSt 1092:2009 signature (the GOST R 34.10-2001 scheme), on GMP integers.
//
// Byte forms (ds = the digest size, 32 everywhere in the system):
//   raw private key: d, ds bytes little-endian;
//   raw public key: x then y, ds bytes each, little-endian;
//   signature: s then r, ds bytes each, big-endian;
//   digest: ds bytes read as one big-endian number.
//
// A curve is immutable and `Exp` keeps its working values on its own stack, so curves and
// keys may be shared by threads that sign and verify at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "crypto/uzdst/signature/uzdst10922009a2/bigint.h"
#include "errors/errors.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2 {

namespace detail {
class Fast;
}

using DigestSize = uint8_t;
constexpr DigestSize DefaultDigestSize = 32;

// The fixed error texts.
extern const errors::Error ErrInvalidCurveParameters;  // "Invalid curve parameters"
extern const errors::Error ErrBadDegree;               // "Bad degree value"
extern const errors::Error ErrZeroPrivateKey;          // "zero private key"
extern const errors::Error ErrInvalidPublicKeyLength;  // "Invalid public key length"
extern const errors::Error ErrInvalidDigestLength;     // "Invalid input digest length"
extern const errors::Error ErrInvalidSignatureLength;  // "Invalid signature length"
// SignDigest drew 64 times without getting a usable k (a broken random source).
extern const errors::Error ErrNoUsableRandom;  // "random source gives no usable k"

// Six big-endian numbers: P, Q, A, B, Bx, By.
struct CurveParams {
  bytes::Bytes P, Q, A, B, Bx, By;
};

struct Point {
  Int x, y;
};

// y^2 = x^3 + A x + B over the prime P, with the base point (Bx, By) of order Q. Points are
// affine and there is no point at infinity: the inverse of zero is taken as zero.
class Curve {
 public:
  Curve(Int p, Int q, Int a, Int b, Int bx, Int by);

  // degree · (x, y) by right-to-left double-and-add; a degree below 2 gives ErrBadDegree.
  tl::expected<Point, errors::Error> Exp(const Int& degree, const Int& x, const Int& y) const;
  // The same by affine additions, one inversion per step (degree at least 2). Exp gives
  // this result; it computes it faster whenever no step meets a zero denominator.
  Point AffineExp(const Int& degree, const Int& x, const Int& y) const;

  const Int P, Q, A, B, Bx, By;

  // The fixed-limb arithmetic and base-point table for these numbers (shared by every
  // curve with the same numbers); internal to the package.
  const detail::Fast& Fast() const { return *fast_; }

 private:
  std::shared_ptr<const detail::Fast> fast_;
};

using CurvePtr = std::shared_ptr<const Curve>;

// ErrInvalidCurveParameters when P or Q is zero or the base point is not on the curve.
tl::expected<CurvePtr, errors::Error> NewCurve(bytes::View p, bytes::View q, bytes::View a, bytes::View b,
                                               bytes::View bx, bytes::View by);
tl::expected<CurvePtr, errors::Error> NewCurveFromParams(const CurveParams& params);

// Whether (x, y) is a point of the curve: both coordinates in 0..P-1 and
// y² ≡ x³ + A·x + B (mod P). A peer's point must pass before a secret scalar touches it.
bool IsOnCurve(const Curve& curve, const Int& x, const Int& y);

// Fills the whole buffer with random bytes, or fails.
using RandomSource = std::function<errors::Error(std::span<uint8_t>)>;
// OpenSSL's generator (openssl::RandomBytes).
errors::Error SecureRandom(std::span<uint8_t> out);

class PublicKey {
 public:
  PublicKey(CurvePtr c, int ds, Int x, Int y)
      : c_(std::move(c)), ds_(ds), x_(std::move(x)), y_(std::move(y)) {}

  const Int& GetX() const { return x_; }
  const Int& GetY() const { return y_; }
  const CurvePtr& GetCurve() const { return c_; }
  int DigestLength() const { return ds_; }
  // x then y, each ds bytes little-endian.
  bytes::Bytes Raw() const;
  // Valid or not; an error (a wrong length, an Exp failure) also means not valid. An r or s
  // outside 1..Q-1 is simply not valid.
  tl::expected<bool, errors::Error> VerifyDigest(bytes::View digest, bytes::View signature) const;

 private:
  CurvePtr c_;
  int ds_;
  Int x_, y_;
};

// x = the first ds bytes, y = the last ds bytes, both little-endian; raw must be 2·ds bytes.
// The point is not checked to lie on the curve.
tl::expected<PublicKey, errors::Error> NewPublicKey(CurvePtr curve, DigestSize ds, bytes::View raw);

tl::expected<bool, errors::Error> Verify(const PublicKey& key, bytes::View digest, const Int& r,
                                         const Int& s);

class PrivateKey {
 public:
  PrivateKey(CurvePtr c, int ds, Int key) : c_(std::move(c)), ds_(ds), key_(std::move(key)) {}

  const Int& GetKey() const { return key_; }
  const CurvePtr& GetCurve() const { return c_; }
  // d little-endian, at least ds bytes.
  bytes::Bytes Raw() const;
  // d · (Bx, By) on the same curve.
  tl::expected<uzdst10922009a2::PublicKey, errors::Error> PublicKey() const;
  // The public key, or none when it cannot be formed.
  std::optional<uzdst10922009a2::PublicKey> Public() const;
  // s then r, big-endian. The digest (ds bytes, big-endian) is only read.
  tl::expected<bytes::Bytes, errors::Error> SignDigest(bytes::View digest,
                                                       const RandomSource& rand = SecureRandom) const;
  // SignDigest of the digest taken little-endian (as certificates carry it); the caller's
  // bytes are not changed.
  tl::expected<bytes::Bytes, errors::Error> Sign(const RandomSource& rand, bytes::View digest) const;

 private:
  CurvePtr c_;
  int ds_;
  Int key_;
};

// raw is d little-endian (any length); a zero d gives ErrZeroPrivateKey.
tl::expected<PrivateKey, errors::Error> NewPrivateKey(CurvePtr curve, DigestSize ds, bytes::View raw);

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2
