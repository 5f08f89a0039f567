/*
 * Agrees a shared secret with a drive from a fixed key set, and checks the drive's signatures.
 * GenerateSecretKey chooses by algorithm id. On the national test curve, it multiplies the card
 * point by the server private key and returns both coordinates. On P-256, it computes the shared X
 * through OpenSSL and then either hashes it with SHA-1 or compares it with an expected value. Each
 * path also builds a verifier for the card's later signatures. GenerateDHKey wraps this for hex
 * input and adds a SHA-256 seed. VerifyKey checks that the stored key pairs match and can sign and
 * verify.
 */
#include "test_receipt_server/key_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>

#include "codec/util/util.h"
#include "crypto/uzdst/uzdst.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "openssl/openssl.h"
#include "test_receipt_server/digest.h"

namespace varkoll::test_receipt_server {

const errors::Error ErrBadKey = errors::New("bad key");
const errors::Error ErrBadKeyAlgID = errors::New("bad key alg id");
const errors::Error ErrPointNotOnCurve = errors::New("public key point is not on the curve");
const errors::Error ErrBadServerKey = errors::New("bad server key");
const errors::Error ErrBadServerKeySignature = errors::New("bad server key signature");
const errors::Error ErrBadCardKey = errors::New("bad card key");
const errors::Error ErrBadCardKeySignature = errors::New("bad card key signature");

namespace {

// Byte length of one curve coordinate, of each padded output coordinate, and of the random test
// digest.
constexpr size_t kCoordinate = 32;

using openssl::BigNum;
using BnCtx = openssl::BNCtx;
using EcGroup = openssl::ECGroup;
using EcPoint = openssl::ECPoint;
using PKey = openssl::PKey;
using PKeyCtx = openssl::PKeyCtx;
using EcdsaSig = openssl::ECDSASig;

// BN_bin2bn reads most significant byte first. A failed allocation gives an empty BigNum, which
// callers test before use.
BigNum FromBigEndian(bytes::View b) { return BigNum(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// The magnitude most significant byte first, zero-filled on the left to size bytes.
bytes::Bytes ToBigEndian(const BIGNUM* n, size_t size) {
  // The max keeps numbers longer than size whole instead of cutting them. BN_bn2binpad left-pads
  // shorter ones with zeros, so a 31-byte value with size 32 gains one leading zero byte.
  bytes::Bytes out(std::max(size, static_cast<size_t>(BN_num_bytes(n))));
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  return out;
}

// Drops leading zero bytes, so 00 00 12 34 becomes 12 34. An all-zero or empty input gives an
// empty result.
bytes::Bytes Shortest(bytes::View b) {
  auto first = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
  return bytes::Bytes(first, b.end());
}

const errors::Error ErrP256 = errors::New("P-256 point multiplication failed");

// The X of (x, y) times scalar on P-256, 32 bytes. The point must lie on the curve with
// both coordinates below the prime: OpenSSL's setter reduces larger coordinates.
tl::expected<bytes::Bytes, errors::Error> P256SharedX(bytes::View scalar, bytes::View xb, bytes::View yb) {
  EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx ctx(BN_CTX_new());
  BigNum p(BN_new()), x = FromBigEndian(xb), y = FromBigEndian(yb), k = FromBigEndian(scalar), rx(BN_new());
  if (!group || !ctx || !p || !x || !y || !k || !rx) return tl::unexpected(ErrP256);
  // Reads the field prime so that both coordinates can be bounded before the setter sees them.
  if (EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) != 1) return tl::unexpected(ErrP256);
  if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) return tl::unexpected(ErrPointNotOnCurve);
  EcPoint point(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
  if (!point || !shared) return tl::unexpected(ErrP256);
  if (EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1) {
    return tl::unexpected(ErrPointNotOnCurve);
  }
  // Computes scalar times point. The point at infinity has no affine X, so it is rejected along
  // with any failed call.
  if (EC_POINT_mul(group.get(), shared.get(), nullptr, point.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), shared.get()) ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), rx.get(), nullptr, ctx.get()) != 1) {
    return tl::unexpected(ErrP256);
  }
  return ToBigEndian(rx.get(), kCoordinate);
}

tl::expected<uzdst::PrivateKey, errors::Error> NationalPrivateKey(const bytes::Bytes& bigEndian) {
  // Keys are stored most significant byte first, and the reversed copy is what
  // uzdst::NewPrivateKey is given.
  return uzdst::NewPrivateKey(TestCurve(), uzdst::DefaultDigestSize, bytes::Reversed(bigEndian));
}

// The raw public key (X then Y, each least significant byte first) as X then Y, each most
// significant byte first.
bytes::Bytes BigEndianPoint(const uzdst::PublicKey& key) {
  bytes::Bytes raw = key.Raw();
  reverse(raw);
  // Reversing X_le‖Y_le gives Y_be‖X_be, and rotating by half swaps the halves. For example, x0 x1
  // y0 y1 becomes y1 y0 x1 x0 after the reverse, then x1 x0 y1 y0 after the rotate.
  std::rotate(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2), raw.end());
  return raw;
}

// Signs a fresh random 32-byte digest with the key and verifies it with the derived public key.
// False means the pair does not match. Errors from the random source or from signing are passed
// up.
tl::expected<bool, errors::Error> verifyKey(const uzdst::PrivateKey& key) {
  VK_TRY_ASSIGN(auto pub, key.PublicKey());
  bytes::Bytes digest(kCoordinate);
  if (auto err = uzdst::SecureRandom(digest)) return tl::unexpected(err);
  VK_TRY_ASSIGN(auto sig, key.SignDigest(digest));
  return pub.VerifyDigest(digest, sig);
}

void TraceVerification(bytes::View message, bytes::View digest, bytes::View signature) {
  logger::Tracef("mesg: %x\n", message);
  logger::Tracef("hash: %x\n", digest);
  logger::Tracef("sign: %x\n", signature);
}

}  // namespace

// Built once on first call; initializing the function-local static is thread-safe in C++11 and
// later.
const std::map<int32_t, std::string>& KeyAlgNames() {
  static const std::map<int32_t, std::string> names{
      {kKeyAlgUZDST, "SHA256withUZDST10922009a2"},
      {kKeyAlgECDSA256, "SHA256withECDSA256"},
      {kKeyAlgECDSA256SHA1, "SHA1withECDSA256"},
  };
  return names;
}

const uzdst::CurvePtr& TestCurve() {
  // at and value throw rather than return an error if the test parameter set is missing or the
  // curve cannot be built. The lambda runs only once.
  static const uzdst::CurvePtr curve = [] {
    const auto& params = crypto::uzdst::ParamsByName().at(std::string(crypto::uzdst::kParamSetTest));
    return uzdst::NewCurveFromParams(params).value();
  }();
  return curve;
}

bytes::Bytes& reverse(bytes::Bytes& b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// --- verifiers -----------------------------------------------------------------------------

bytes::Bytes UzdstSignatureVerifier::Raw() const { return publicKey_.Raw(); }

tl::expected<bool, errors::Error> UzdstSignatureVerifier::VerifyMessage(bytes::View message,
                                                                       bytes::View signature) const {
  bytes::Bytes digest = Sha256(message);
  // The digest is reversed to least-significant-byte-first order before verification.
  reverse(digest);
  TraceVerification(message, digest, signature);
  return publicKey_.VerifyDigest(digest, signature);
}

// x and y keep the stripped coordinates for Raw. key stays null when the constructor could not
// build an OpenSSL key.
struct EcdsaSignatureVerifier::Impl {
  bytes::Bytes x, y;
  PKey key;
};

// Never fails outright: on bad input impl_->key stays null, and VerifyMessage then answers false.
EcdsaSignatureVerifier::EcdsaSignatureVerifier(bytes::Bytes x, bytes::Bytes y, bool sha1)
    : impl_(std::make_unique<Impl>()), sha1_(sha1) {
  impl_->x = Shortest(x);
  impl_->y = Shortest(y);
  // A coordinate with more than 32 significant bytes leaves the key unset.
  if (impl_->x.size() > kCoordinate || impl_->y.size() > kCoordinate) return;
  // Uncompressed point encoding: 0x04, then X and Y, each right-aligned in 32 zero-filled bytes. A
  // 31-byte x is copied starting at offset 2.
  uint8_t point[1 + 2 * kCoordinate] = {0x04};
  std::copy(impl_->x.begin(), impl_->x.end(), point + 1 + kCoordinate - impl_->x.size());
  std::copy(impl_->y.begin(), impl_->y.end(), point + 1 + 2 * kCoordinate - impl_->y.size());
  // A writable char array, because OSSL_PARAM_construct_utf8_string takes char*. A size of 0 makes
  // OpenSSL take the string's length itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    // On success the new EVP_PKEY is handed to impl_->key, which owns it from then on.
    impl_->key.reset(key);
  }
}

EcdsaSignatureVerifier::~EcdsaSignatureVerifier() = default;

// Joins the stripped forms, so the result can be shorter than 64 bytes.
bytes::Bytes EcdsaSignatureVerifier::Raw() const { return bytes::Concat(impl_->x, impl_->y); }

tl::expected<bool, errors::Error> EcdsaSignatureVerifier::VerifyMessage(bytes::View message,
                                                                       bytes::View signature) const {
  bytes::Bytes digest = sha1_ ? Sha1(message) : Sha256(message);
  TraceVerification(message, digest, signature);
  // The signature must be longer than 32 bytes: r is the first 32 and s is everything after.
  if (!impl_->key || signature.size() <= kCoordinate) return false;
  EcdsaSig sig(ECDSA_SIG_new());
  BigNum r = FromBigEndian(signature.first(kCoordinate)), s = FromBigEndian(signature.subspan(kCoordinate));
  // ECDSA_SIG_set0 takes ownership of r and s only on success. The releases come after that check
  // so that the wrappers still free them on failure.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // EVP_PKEY_verify takes a DER-encoded signature, so r and s are encoded here. i2d allocates der,
  // which OPENSSL_free must release.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
  PKeyCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // Verifies the precomputed digest directly. Only a return of 1 counts as valid, so OpenSSL
  // errors read as false.
  return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
}

// --- key service ---------------------------------------------------------------------------

tl::expected<SecretKey, errors::Error> MockKeyService::GenerateSecretKey(const std::string&, bytes::View cardKey,
                                                                         int32_t keyAlgID) const {
  switch (keyAlgID) {
    case kKeyAlgUZDST: {
      VK_TRY_ASSIGN(auto priv, NationalPrivateKey(keys_.ServerPrivate));
      VK_TRY_ASSIGN(auto card, codec::util::ToPublicKey(cardKey, TestCurve()));
      if (!uzdst::IsOnCurve(*TestCurve(), card.GetX(), card.GetY())) return tl::unexpected(ErrPointNotOnCurve);
      VK_TRY_ASSIGN(auto shared, TestCurve()->Exp(priv.GetKey(), card.GetX(), card.GetY()));
      // The secret is X then Y of the shared point, 32 bytes each and most significant byte first:
      // 64 bytes in all.
      return SecretKey{bytes::Concat(shared.x.BigEndian(kCoordinate), shared.y.BigEndian(kCoordinate)),
                       std::make_shared<UzdstSignatureVerifier>(std::move(card))};
    }
    case kKeyAlgECDSA256:
    case kKeyAlgECDSA256SHA1: {
      // x is the first 32 bytes and y the rest, so a 64-byte key splits 32 and 32.
      if (cardKey.size() < kCoordinate) return tl::unexpected(uzdst::ErrInvalidPublicKeyLength);
      bytes::View x = cardKey.first(kCoordinate), y = cardKey.subspan(kCoordinate);
      VK_TRY_ASSIGN(auto sharedX, P256SharedX(keys_.P256ServerPrivate, x, y));
      bool sha1 = keyAlgID == kKeyAlgECDSA256SHA1;
      auto verifier = std::make_shared<EcdsaSignatureVerifier>(bytes::Bytes(x.begin(), x.end()),
                                                               bytes::Bytes(y.begin(), y.end()), sha1);
      bytes::Bytes secret;
      // SHA-1 gives 20 bytes. Otherwise the raw shared X must equal the configured expected value,
      // or the key is refused with ErrBadKey.
      if (sha1) {
        secret = Sha1(sharedX);
      } else {
        if (!bytes::Equal(sharedX, keys_.P256ExpectedX)) return tl::unexpected(ErrBadKey);
        secret = std::move(sharedX);
      }
      // Pads with zeros to 64 bytes: a 20-byte SHA-1 secret gains 44 zero bytes, and a 32-byte X
      // gains 32.
      secret.resize(2 * kCoordinate, 0);
      return SecretKey{std::move(secret), std::move(verifier)};
    }
    default:
      return tl::unexpected(ErrBadKeyAlgID);
  }
}

// A hex decode failure and a secret failure are each wrapped with their own message. The seed is
// SHA-256 over the full 64-byte secret.
tl::expected<DHKey, errors::Error> MockKeyService::GenerateDHKey(const std::string& cardKeyHex, int32_t keyAlgID,
                                                                 const std::string& serverKeyID) const {
  auto cardKey = hex::Decode(cardKeyHex);
  if (!cardKey) return tl::unexpected(errors::Wrapf(errors::New(cardKey.error()), "failed to decode public key"));
  auto key = GenerateSecretKey(serverKeyID, *cardKey, keyAlgID);
  if (!key) return tl::unexpected(errors::Wrapf(key.error(), "failed to generate dh key"));
  bytes::Bytes seed = Sha256(key->secret);
  return DHKey{std::move(key->secret), std::move(key->verifier), std::move(seed)};
}

// keyID only appears in error text; the result is always derived from the one configured server
// private key.
tl::expected<bytes::Bytes, errors::Error> MockKeyService::GetPublicKey(const std::string& keyID) const {
  auto priv = NationalPrivateKey(keys_.ServerPrivate);
  if (!priv) return tl::unexpected(errors::Wrapf(priv.error(), "failed to get public key with id %v", keyID));
  auto pub = priv->PublicKey();
  if (!pub) return tl::unexpected(errors::Wrapf(pub.error(), "failed to get public key with id %v", keyID));
  return BigEndianPoint(*pub);
}

// Runs its checks in this order: the server public key matches the stored one, the server key
// signs and verifies, the card public key matches, and the card key signs and verifies. The first
// failure is returned as an error.
tl::expected<bool, errors::Error> MockKeyService::VerifyKey(const std::string&) const {
  VK_TRY_ASSIGN(auto server, NationalPrivateKey(keys_.ServerPrivate));
  VK_TRY_ASSIGN(auto serverPublic, GetPublicKey(kServerKeyID));
  if (!bytes::Equal(serverPublic, keys_.ServerPublic)) return tl::unexpected(ErrBadServerKey);
  auto ok = verifyKey(server);
  VK_TRY(ok);
  if (!*ok) return tl::unexpected(ErrBadServerKeySignature);
  VK_TRY_ASSIGN(auto card, NationalPrivateKey(keys_.CardPrivate));
  auto cardPublic = card.PublicKey();
  if (!cardPublic) return tl::unexpected(errors::Wrapf(cardPublic.error(), "failed to get public key"));
  if (!bytes::Equal(BigEndianPoint(*cardPublic), keys_.CardPublic)) return tl::unexpected(ErrBadCardKey);
  ok = verifyKey(card);
  VK_TRY(ok);
  if (!*ok) return tl::unexpected(ErrBadCardKeySignature);
  return true;
}

// Gives a single entry for the server key. When VerifyKey fails, Verified is false and Err holds
// the failure; otherwise Err is empty.
tl::expected<std::vector<VerifyResult>, errors::Error> MockKeyService::VerifyAllKeys() const {
  auto ok = VerifyKey(kServerKeyID);
  return std::vector<VerifyResult>{{kServerKeyID, ok.value_or(false), ok ? errors::Error() : ok.error()}};
}

// Always exactly one id, the fixed server key id.
tl::expected<std::vector<std::string>, errors::Error> MockKeyService::ListKeyIDs() const {
  return std::vector<std::string>{kServerKeyID};
}

// Makes no key; it just returns the fixed server key id.
tl::expected<std::string, errors::Error> MockKeyService::GenerateNewKey() const { return std::string(kServerKeyID); }

}  // namespace varkoll::test_receipt_server
