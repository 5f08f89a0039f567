/*
 * Turns a drive's card-encoded public key into a signature-library key and builds the
 * acknowledgement a server returns for an accepted receipt or Z-report. Both acknowledgement
 * variants go through one helper. They differ only in whether the 16 data bytes are reversed
 * before they are encrypted and hashed.
 */
#include "codec/util/util.h"

#include <openssl/evp.h>

#include <algorithm>

#include "codec/crypter/crypter0300/aes.h"
#include "errors/result.h"

namespace varkoll::codec::util {
namespace {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

constexpr size_t kCoordinateSize = sig::DefaultDigestSize;
constexpr size_t kAESKeySize = 16;

tl::expected<bytes::Bytes, errors::Error> SHA256(bytes::View data) {
  // The buffer starts at the largest digest size and is cut to the n bytes written, 32 for
  // SHA-256.
  bytes::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(errors::Errorf("sha256 failed"));
  }
  out.resize(n);
  return out;
}

tl::expected<bytes::Bytes, errors::Error> AckMessage(bytes::View sharedKey, const TerminalID& terminalID,
                                                     const bcd::BCD8& number, bool reversed) {
  // Checked first because first(kAESKeySize) below needs at least 16 bytes.
  if (sharedKey.size() < kMinSharedKeySize) {
    return tl::unexpected(
        errors::Errorf("shared key size %v, it should be %v or more", sharedKey.size(), kMinSharedKeySize));
  }
  // The 8 terminal id bytes and the number's 8 bytes make exactly one 16-byte AES block.
  bytes::Bytes data = bytes::Concat(terminalID.Bytes(), number.Raw());
  if (reversed) std::reverse(data.begin(), data.end());
  VK_TRY_ASSIGN(auto digest, SHA256(bytes::Concat(sharedKey, data)));
  VK_TRY_ASSIGN(auto cipher, crypter::crypter0300::AESEncryptBlocks(sharedKey.first(kAESKeySize), data));
  // The 16 cipher bytes plus the 32-byte digest give kAckMessageSize, 48.
  return bytes::Concat(cipher, digest);
}

}  // namespace

tl::expected<sig::PublicKey, errors::Error> ToPublicKey(bytes::View cardKey, sig::CurvePtr curve) {
  bytes::Bytes key(cardKey.begin(), cardKey.end());
  // x||y big-endian becomes y||x, and reversed whole: x little-endian then y little-endian.
  std::rotate(key.begin(), key.begin() + std::min(kCoordinateSize, key.size()), key.end());
  // For X0..X31 Y0..Y31 the rotate gives Y0..Y31 X0..X31, and the reverse gives X31..X0 Y31..Y0.
  std::reverse(key.begin(), key.end());
  return sig::NewPublicKey(std::move(curve), sig::DefaultDigestSize, key);
}

tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessage(bytes::View sharedKey,
                                                               const TerminalID& terminalID,
                                                               const bcd::BCD8& number) {
  return AckMessage(sharedKey, terminalID, number, false);
}

tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessageForZReport(bytes::View sharedKey,
                                                                         const TerminalID& terminalID,
                                                                         const bcd::BCD8& number) {
  return AckMessage(sharedKey, terminalID, number, true);
}

}  // namespace varkoll::codec::util
