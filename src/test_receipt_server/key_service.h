// Package test_receipt_server: the test receipt server, which plays the fiscal server's side
// of the exchange for tests and the test-server mode.
//
// The key service agrees a shared secret with a fiscal drive by one of three key
// algorithms and hands back a verifier of the drive's signatures. It holds only read-only
// key material, so every connection's thread calls it at once without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/crypter/crypter0300/verifier.h"
#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "errors/errors.h"
#include "test_receipt_server/keys.h"

namespace varkoll::test_receipt_server {

using SignatureVerifier = codec::crypter::crypter0300::SignatureVerifier;
using VerifierPtr = std::shared_ptr<const SignatureVerifier>;
namespace uzdst = crypto::uzdst::signature::uzdst10922009a2;

// Key algorithm ids.
inline constexpr int32_t kKeyAlgUZDST = 0;
inline constexpr int32_t kKeyAlgECDSA256 = 1;
inline constexpr int32_t kKeyAlgECDSA256SHA1 = 2;
const std::map<int32_t, std::string>& KeyAlgNames();

inline constexpr const char* kServerKeyID = "0000";

extern const errors::Error ErrBadKey;           // "bad key"
extern const errors::Error ErrBadKeyAlgID;      // "bad key alg id"
extern const errors::Error ErrPointNotOnCurve;  // "public key point is not on the curve"
extern const errors::Error ErrBadServerKey;     // "bad server key"
extern const errors::Error ErrBadServerKeySignature;  // "bad server key signature"
extern const errors::Error ErrBadCardKey;             // "bad card key"
extern const errors::Error ErrBadCardKeySignature;    // "bad card key signature"

struct SecretKey {
  bytes::Bytes secret;  // 64 bytes
  VerifierPtr verifier;
};

struct DHKey {
  bytes::Bytes secret;  // 64 bytes
  VerifierPtr verifier;
  bytes::Bytes seed;  // SHA-256 of the whole secret
};

struct VerifyResult {
  std::string ID;
  bool Verified = false;
  errors::Error Err;
};

class KeyService {
 public:
  virtual ~KeyService() = default;
  // cardKeyHex: X then Y as hexadecimal of either case.
  virtual tl::expected<DHKey, errors::Error> GenerateDHKey(const std::string& cardKeyHex, int32_t keyAlgID,
                                                           const std::string& serverKeyID) const = 0;
  virtual tl::expected<std::string, errors::Error> GenerateNewKey() const = 0;
  virtual tl::expected<SecretKey, errors::Error> GenerateSecretKey(const std::string& serverKeyID,
                                                                   bytes::View cardKey, int32_t keyAlgID) const = 0;
  // X then Y of the server's national-curve key, most significant byte first.
  virtual tl::expected<bytes::Bytes, errors::Error> GetPublicKey(const std::string& keyID) const = 0;
  virtual tl::expected<std::vector<std::string>, errors::Error> ListKeyIDs() const = 0;
  virtual tl::expected<std::vector<VerifyResult>, errors::Error> VerifyAllKeys() const = 0;
  // The start-up self-check of the configured keys: true, or the failure.
  virtual tl::expected<bool, errors::Error> VerifyKey(const std::string& keyID) const = 0;
};

class MockKeyService final : public KeyService {
 public:
  explicit MockKeyService(KeySet keys = DefaultKeySet()) : keys_(std::move(keys)) {}
  tl::expected<DHKey, errors::Error> GenerateDHKey(const std::string& cardKeyHex, int32_t keyAlgID,
                                                   const std::string& serverKeyID) const override;
  tl::expected<std::string, errors::Error> GenerateNewKey() const override;
  tl::expected<SecretKey, errors::Error> GenerateSecretKey(const std::string& serverKeyID, bytes::View cardKey,
                                                           int32_t keyAlgID) const override;
  tl::expected<bytes::Bytes, errors::Error> GetPublicKey(const std::string& keyID) const override;
  tl::expected<std::vector<std::string>, errors::Error> ListKeyIDs() const override;
  tl::expected<std::vector<VerifyResult>, errors::Error> VerifyAllKeys() const override;
  tl::expected<bool, errors::Error> VerifyKey(const std::string& keyID) const override;

 private:
  KeySet keys_;
};

// The national test curve ("UZDST-1092-2009-2-Test"), made once.
const uzdst::CurvePtr& TestCurve();

// Drive signatures on the national curve: SHA-256 of the message read least significant byte
// first, signature s then r.
class UzdstSignatureVerifier final : public SignatureVerifier {
 public:
  explicit UzdstSignatureVerifier(uzdst::PublicKey key) : publicKey_(std::move(key)) {}
  // X then Y, 32 bytes each, least significant byte first.
  bytes::Bytes Raw() const override;
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View message, bytes::View signature) const override;

 private:
  uzdst::PublicKey publicKey_;
};

// ECDSA on P-256 with SHA-256 or SHA-1; signature r (32 bytes) then s (the rest).
class EcdsaSignatureVerifier final : public SignatureVerifier {
 public:
  // x, y: the point's coordinates, most significant byte first; the point must be on P-256
  // (use NewEcdsaSignatureVerifier).
  EcdsaSignatureVerifier(bytes::Bytes x, bytes::Bytes y, bool sha1);
  ~EcdsaSignatureVerifier() override;
  // X then Y, each its shortest big-endian form.
  bytes::Bytes Raw() const override;
  // Never an error: anything that cannot be checked is not valid.
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View message, bytes::View signature) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool sha1_;
};

// reverses b in place and returns it.
bytes::Bytes& reverse(bytes::Bytes& b);

}  // namespace varkoll::test_receipt_server
