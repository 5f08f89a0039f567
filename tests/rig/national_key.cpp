/*
 * Wraps the national-standard signature library for the rig's key algorithm 0, using one cached
 * test curve. It converts between the big-endian scalars and points used here and the reversed
 * byte order the key constructors take. Signing and verifying both hash with SHA-256 and reverse
 * the digest first.
 */
#include "rig/national_key.h"

#include <openssl/sha.h>

#include <algorithm>

#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "crypto/uzdst/uzdst.h"

namespace varkoll::rig::national {
namespace {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

sig::CurvePtr Curve() {
  // Built once on first use; value() throws if the test parameter set cannot be turned into a
  // curve.
  static const sig::CurvePtr curve =
      sig::NewCurveFromParams(crypto::uzdst::ParamsByName().at(std::string(crypto::uzdst::kParamSetTest)))
          .value();
  return curve;
}

bytes::Bytes Reversed(bytes::View b) { return bytes::Bytes(b.rbegin(), b.rend()); }

// The SHA-256 digest read little-endian, as a big-endian number's bytes.
bytes::Bytes Digest(bytes::View message) {
  bytes::Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(message.data(), message.size(), d.data());
  std::reverse(d.begin(), d.end());
  return d;
}

bytes::Bytes XY(const sig::Int& x, const sig::Int& y) {
  return bytes::Concat(x.BigEndian(32), y.BigEndian(32));
}

}  // namespace

bytes::Bytes PublicKey(bytes::View scalar) {
  // The constructor is given the scalar least significant byte first, while Shared reads the same
  // scalar big-endian.
  auto key = sig::NewPrivateKey(Curve(), sig::DefaultDigestSize, Reversed(scalar));
  if (!key) return {};
  auto pub = key->PublicKey();
  if (!pub) return {};
  return XY(pub->GetX(), pub->GetY());
}

bytes::Bytes Shared(bytes::View scalar, bytes::View peer) {
  if (peer.size() != 64) return {};
  // Multiplies the peer point by the scalar. A peer of any size other than 64, or a failed
  // multiplication, gives an empty result.
  auto p = Curve()->Exp(sig::Int::FromBigEndian(scalar), sig::Int::FromBigEndian(peer.first(32)),
                        sig::Int::FromBigEndian(peer.subspan(32)));
  if (!p) return {};
  return XY(p->x, p->y);
}

bytes::Bytes Sign(bytes::View scalar, bytes::View message) {
  auto key = sig::NewPrivateKey(Curve(), sig::DefaultDigestSize, Reversed(scalar));
  if (!key) return {};
  auto s = key->SignDigest(Digest(message));
  return s ? *s : bytes::Bytes{};
}

bool Verify(bytes::View point, bytes::View message, bytes::View signature) {
  if (point.size() != 64) return false;
  auto key = sig::NewPublicKey(Curve(), sig::DefaultDigestSize,
                               bytes::Concat(Reversed(point.first(32)), Reversed(point.subspan(32))));
  if (!key) return false;
  auto ok = key->VerifyDigest(Digest(message), signature);
  // Returns false both when verification fails and when it cannot be run.
  return ok && *ok;
}

}  // namespace varkoll::rig::national
