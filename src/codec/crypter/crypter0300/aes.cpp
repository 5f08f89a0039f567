/*
 * Runs AES in ECB mode with padding switched off, through OpenSSL's EVP interface. A single helper
 * serves both directions: the key length picks the AES variant, and the input must already be
 * whole 16-byte blocks.
 */
#include "codec/crypter/crypter0300/aes.h"

#include "openssl/openssl.h"

namespace varkoll::codec::crypter::crypter0300 {
namespace {

using openssl::LastError;

// The key length in bytes selects the variant: 16, 24 or 32. Any other length yields null, which
// Crypt reports before it creates a context.
const EVP_CIPHER* CipherFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

tl::expected<bytes::Bytes, errors::Error> Crypt(bytes::View key, bytes::View data, bool encrypt) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return tl::unexpected(errors::Errorf("invalid aes key size %v", key.size()));
  if (data.size() % kAESBlockSize != 0) {
    return tl::unexpected(errors::Errorf("aes input not full blocks: %v bytes", data.size()));
  }
  openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return tl::unexpected(LastError("aes context"));
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return tl::unexpected(LastError("aes init"));
  }
  // One spare block covers whatever Update and Final may write together. With padding off and
  // whole blocks they return exactly the input length, and the resize drops the spare.
  bytes::Bytes out(data.size() + kAESBlockSize);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return tl::unexpected(LastError("aes"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

tl::expected<bytes::Bytes, errors::Error> AESEncryptBlocks(bytes::View key, bytes::View data) {
  return Crypt(key, data, true);
}

tl::expected<bytes::Bytes, errors::Error> AESDecryptBlocks(bytes::View key, bytes::View data) {
  return Crypt(key, data, false);
}

}  // namespace varkoll::codec::crypter::crypter0300
