/*
 * Supplies the ciphers around a 0x03xx receipt: GOST 28147-89 in ECB mode for the body, and AES
 * block decryption for the header's enciphered part and for the enciphered body key. Encrypt and
 * Decrypt share one step that checks the key length and data size and then builds the cipher.
 * DecryptVerifyHeader deciphers first, then hands the plain bytes followed by the open part to the
 * caller's verifier.
 */
#include "codec/crypter/crypter0300/crypter.h"

#include <algorithm>

#include "codec/crypter/crypter0300/aes.h"
#include "crypto/uzdst/engine/gost28147/gost28147.h"
#include "errors/result.h"

namespace varkoll::codec::crypter::crypter0300 {

const errors::Error ErrBadData = errors::New("bad data");

namespace {

namespace gost = crypto::uzdst::engine::gost28147;
namespace dec = decoder::decoder0300;

// A key of another length is refused: zero-filling it would make garbage look like a good
// decryption.
tl::expected<gost::Cipher, errors::Error> BodyCipher(bytes::View key, size_t dataSize) {
  if (key.size() != kBodyKeySize) {
    return tl::unexpected(
        errors::Wrapf(ErrBadData, "bad key size %v, it should be %v", key.size(), kBodyKeySize));
  }
  // Zero bytes pass this check, so an empty body is not refused here.
  if (dataSize % gost::kBlockSize != 0) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "bad data size %v, it should be divisible by %v",
                                        dataSize, gost::kBlockSize));
  }
  gost::Key k{};
  std::copy(key.begin(), key.end(), k.begin());
  return gost::NewCipher(k, gost::SboxCryptoPro);
}

}  // namespace

tl::expected<bytes::Bytes, errors::Error> Encrypt(bytes::View key, bytes::View data) {
  VK_TRY_ASSIGN(auto c, BodyCipher(key, data.size()));
  // ECB maps each block to one of equal size, so the output is allocated at the input length
  // before CryptBlocks fills it.
  bytes::Bytes out(data.size());
  c.NewECBEncrypter().CryptBlocks(out, data);
  return out;
}

tl::expected<bytes::Bytes, errors::Error> Decrypt(bytes::View key, bytes::View data) {
  VK_TRY_ASSIGN(auto c, BodyCipher(key, data.size()));
  bytes::Bytes out(data.size());
  c.NewECBDecrypter().CryptBlocks(out, data);
  return out;
}

tl::expected<VerifiedHeader, errors::Error> DecryptVerifyHeader(bytes::View key,
                                                                const SignatureVerifier& verifier,
                                                                const dec::RegisterReceiptResponse& answer,
                                                                const dec::SemiEncryptedReceiptInfo& info) {
  VK_TRY_ASSIGN(auto plain, AESDecryptBlocks(key, info.EncryptedInfo));
  // The signature covers the deciphered bytes followed by the open part, in that order.
  const bytes::Bytes message = bytes::Concat(plain, info.OpenInfo);
  auto valid = verifier.VerifyMessage(message, answer.Signature);
  // Only an error from the verifier ends the call; a signature that does not hold comes back with
  // valid set to false.
  if (!valid) {
    return tl::unexpected(errors::Wrapf(valid.error(),
                                        "failed to verify signature %x of message %x with public key %x",
                                        answer.Signature, message, verifier.Raw()));
  }
  return VerifiedHeader{std::move(plain), *valid};
}

tl::expected<bytes::Bytes, errors::Error> DecryptKey(bytes::View key,
                                                     const dec::RegisterReceiptResponse& answer) {
  // An answer parsed from 159 bytes carries an empty key field, and that empty field passes the
  // whole-block check.
  return AESDecryptBlocks(key, answer.EncryptedCipherKey);
}

}  // namespace varkoll::codec::crypter::crypter0300
