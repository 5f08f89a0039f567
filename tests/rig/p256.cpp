// Provides P-256 operations over OpenSSL for key algorithms 1 and 2: public key, ECDH shared X,
// and ECDSA signing and verifying with SHA-256 or SHA-1. Every OpenSSL object is held by a
// unique_ptr with its matching free function. Each call builds its own group, so calls share
// nothing. Scalars, coordinates and signature halves are big-endian, 32 bytes each. The
// compatibility define must come before the OpenSSL includes to take effect.
#define OPENSSL_API_COMPAT 0x10100000L
#include "rig/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <memory>

namespace varkoll::rig::p256 {
namespace {

// Binds the free function at compile time, so each alias below frees its object type when it goes
// out of scope.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Num = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Key = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

Group NewGroup() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }
Num ToNum(bytes::View b) { return Num(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

bytes::Bytes Fixed(const BIGNUM* n) {
  bytes::Bytes out(32);
  // Left-pads with zeros, so a coordinate with a leading zero byte still takes 32 bytes.
  BN_bn2binpad(n, out.data(), 32);
  return out;
}

Point ToPoint(const EC_GROUP* g, bytes::View xy) {
  if (xy.size() != 64) return nullptr;
  Point p(EC_POINT_new(g));
  Num x = ToNum(xy.first(32)), y = ToNum(xy.subspan(32));
  // Any failure to set the coordinates yields null, which callers turn into an empty or false
  // result.
  if (!EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), nullptr)) return nullptr;
  return p;
}

bytes::Bytes XY(const EC_GROUP* g, const EC_POINT* p) {
  Num x(BN_new()), y(BN_new());
  if (!EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), nullptr)) return {};
  return bytes::Concat(Fixed(x.get()), Fixed(y.get()));
}

bytes::Bytes Digest(bytes::View m, bool sha1) {
  bytes::Bytes d(sha1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH);
  if (sha1)
    SHA1(m.data(), m.size(), d.data());
  else
    SHA256(m.data(), m.size(), d.data());
  return d;
}

Point Multiply(const EC_GROUP* g, const EC_POINT* base, bytes::View scalar) {
  Num k = ToNum(scalar);
  Point r(EC_POINT_new(g));
  // A null base multiplies the generator, giving the public key; otherwise the given point is
  // multiplied, giving the shared secret.
  if (!EC_POINT_mul(g, r.get(), base ? nullptr : k.get(), base, base ? k.get() : nullptr, nullptr))
    return nullptr;
  return r;
}

}  // namespace

bytes::Bytes PublicKey(bytes::View scalar) {
  Group g = NewGroup();
  Point p = Multiply(g.get(), nullptr, scalar);
  return p ? XY(g.get(), p.get()) : bytes::Bytes{};
}

bytes::Bytes SharedX(bytes::View scalar, bytes::View peer) {
  Group g = NewGroup();
  Point q = ToPoint(g.get(), peer);
  if (!q) return {};
  Point p = Multiply(g.get(), q.get(), scalar);
  if (!p) return {};
  bytes::Bytes xy = XY(g.get(), p.get());
  // Only X of the product, 32 bytes, or empty on failure.
  return xy.empty() ? xy : bytes::Bytes(xy.begin(), xy.begin() + 32);
}

bytes::Bytes Sign(bytes::View scalar, bytes::View message, bool sha1) {
  Key key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Num k = ToNum(scalar);
  if (!EC_KEY_set_private_key(key.get(), k.get())) return {};
  const bytes::Bytes d = Digest(message, sha1);
  // ECDSA_do_sign picks a fresh random nonce, so two signatures of the same message differ;
  // compare them with Verify, not byte by byte.
  Sig sig(ECDSA_do_sign(d.data(), int(d.size()), key.get()));
  if (!sig) return {};
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // r then s, 64 bytes.
  return bytes::Concat(Fixed(r), Fixed(s));
}

bool Verify(bytes::View point, bytes::View message, bytes::View signature, bool sha1) {
  if (signature.size() != 64) return false;
  Group g = NewGroup();
  Point q = ToPoint(g.get(), point);
  if (!q) return false;
  Key key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!EC_KEY_set_public_key(key.get(), q.get())) return false;
  Sig sig(ECDSA_SIG_new());
  // set0 takes ownership of both numbers, hence the releases.
  ECDSA_SIG_set0(sig.get(), ToNum(signature.first(32)).release(), ToNum(signature.subspan(32)).release());
  const bytes::Bytes d = Digest(message, sha1);
  // Only 1 counts as valid; both 0 and the error value -1 give false.
  return ECDSA_do_verify(d.data(), int(d.size()), sig.get(), key.get()) == 1;
}

}  // namespace varkoll::rig::p256
