/*
 * Seals and opens the access-key file. Encryption builds a body of three length-prefixed records
 * and puts its SHA-256 digest in front. It pads the result by PKCS#7 and encrypts it with
 * AES-256-CBC under a fresh IV written ahead of the ciphertext. Decryption undoes these steps in
 * reverse, checking size, padding, digest and each record before copying the texts out. Buffers
 * holding key material or plaintext are Wiped and cleansed when they leave scope, and the unpadded
 * view stays inside such a buffer until the records are copied.
 */
#include "tlsmanager/akey.h"

#include "errors/result.h"
#include "tlsmanager/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

namespace varkoll::tlsmanager {

namespace {

// AES block size; the IV is one block long too.
constexpr size_t kBlock = 16;
constexpr size_t kIVSize = 16;
constexpr size_t kDigestSize = 32;
// Width of each record's length prefix.
constexpr size_t kSizeField = 4;

using Digest = std::array<uint8_t, kDigestSize>;

using openssl::CipherCtx;

// Key material and plaintexts are wiped when they go.
struct Wiped {
  bytes::Bytes b;
  ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
};

// The length written to n is not used; a SHA-256 digest is 32 bytes.
Digest Sha256(bytes::View data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// An AES-256-CBC context without padding (we pad by hand), keyed with SHA-256 of the password.
tl::expected<CipherCtx, errors::Error> NewCipher(std::string_view password, bytes::View iv, bool encrypt) {
  // The cipher key is the raw digest of the password text; the local copy is wiped before either
  // return.
  Digest key = Sha256(bytes::View(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok =
      ctx &&
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return tl::unexpected(errors::Wrapf(ossl::LastError("EVP_CipherInit_ex"), "failed to create cipher"));
  return ctx;
}

// Whole blocks in, the same number of bytes out.
errors::Error Crypt(EVP_CIPHER_CTX* ctx, bytes::View in, uint8_t* out) {
  int n = 0;
  // With padding off, a whole-block input gives exactly as many bytes in one update, and any
  // shortfall is treated as failure; no final call is made.
  if (in.size() > size_t(INT_MAX) || EVP_CipherUpdate(ctx, out, &n, in.data(), int(in.size())) != 1 ||
      size_t(n) != in.size()) {
    return ossl::LastError("EVP_CipherUpdate");
  }
  return nullptr;
}

void PutRecord(bytes::Bytes& body, bytes::View text) {
  std::array<uint8_t, kSizeField> size{};
  // AKeyEncypt refuses texts above INT32_MAX, so the length read back as a signed 32-bit value is
  // not negative.
  bytes::PutLittleEndian32(size.data(), uint32_t(text.size()));
  body.insert(body.end(), size.begin(), size.end());
  body.insert(body.end(), text.begin(), text.end());
}

// Reads one record of the body at pos; what names the record in a failure.
tl::expected<bytes::Bytes, errors::Error> ReadRecord(bytes::View body, size_t& pos, std::string_view what) {
  // pos only advances over bytes already checked to be present, so it does not pass body.size().
  size_t left = body.size() - pos;
  if (left < kSizeField) {
    // No bytes left at all is a clean end (ErrEOF); 1 to 3 stray bytes are a truncated size field
    // (ErrUnexpectedEOF).
    return tl::unexpected(
        errors::Wrapf(left == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF, "failed to read size"));
  }
  int32_t size = int32_t(bytes::LittleEndian32(body.subspan(pos, kSizeField)));
  pos += kSizeField;
  left -= kSizeField;
  // A negative length is one that runs past the end like any other.
  if (size < 0 || size_t(size) > left) {
    // If the size field was the last thing in the body, left is 0 and the error is ErrEOF. A
    // declared size of 10 with 4 bytes remaining gives ErrUnexpectedEOF.
    return tl::unexpected(errors::Wrapf(left == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF, "%s", what));
  }
  // Copies the bytes, so the record outlives the wiped decryption buffer.
  bytes::Bytes text(body.begin() + long(pos), body.begin() + long(pos) + size);
  pos += size_t(size);
  return text;
}

}  // namespace

bytes::Bytes pkcs7Pad(bytes::View data, size_t blockSize) {
  // p is 1..blockSize: 20 bytes with block 16 get 12 bytes of 0x0C, and 32 bytes get a whole extra
  // block of 0x10.
  size_t p = blockSize - data.size() % blockSize;
  bytes::Bytes out(data.begin(), data.end());
  out.insert(out.end(), p, uint8_t(p));
  return out;
}

tl::expected<bytes::View, errors::Error> pkcs7Unpad(bytes::View data, size_t blockSize) {
  if (data.empty() || data.size() % blockSize != 0) {
    return tl::unexpected(
        errors::Wrapf(ErrBadData, "bad data size %v, it should be divisible by %v", data.size(), blockSize));
  }
  // The pad count comes from the last byte and is bounded only by the data length, so a count
  // larger than one block is accepted if every byte matches.
  size_t p = data.back();
  if (p == 0 || p > data.size()) {
    return tl::unexpected(errors::Wrapf(
        ErrBadData, "illegal last byte value %v, it shouldn't be 0 or higher %v", p, data.size()));
  }
  for (uint8_t b : data.last(p)) {
    if (b != p)
      return tl::unexpected(errors::Wrapf(ErrBadData, "illegal pad value %v, it should be %v", b, p));
  }
  // A view into data, so the caller must keep data alive; in AKeyDecrypt that is the Wiped padded
  // buffer.
  return data.first(data.size() - p);
}

tl::expected<bytes::Bytes, errors::Error> AKeyEncypt(std::string_view password, bytes::View rootCert,
                                                     bytes::View clientCert, bytes::View clientKey) {
  // Refused so that each length fits the signed 32-bit field ReadRecord reads back.
  for (bytes::View text : {rootCert, clientCert, clientKey}) {
    if (text.size() > size_t(INT32_MAX)) return tl::unexpected(errors::Wrapf(ErrBadData, "text too long"));
  }
  Wiped body;
  PutRecord(body.b, rootCert);
  PutRecord(body.b, clientCert);
  PutRecord(body.b, clientKey);
  // The digest covers only the records and is encrypted along with them.
  Digest digest = Sha256(body.b);
  Wiped plain;
  plain.b = bytes::Concat(digest, body.b);
  Wiped padded;
  padded.b = pkcs7Pad(plain.b, kBlock);

  std::array<uint8_t, kIVSize> iv{};
  // A new IV each call, so sealing the same texts twice gives different output.
  if (auto err = openssl::RandomBytes(iv)) {
    return tl::unexpected(errors::Wrapf(err, "failed to read random bytes"));
  }
  VK_TRY_ASSIGN(auto ctx, NewCipher(password, iv, true));
  // Padding makes the plaintext a whole number of blocks, so out is the IV plus exactly that many
  // ciphertext bytes. Three empty texts give a 12-byte body, 44 bytes with the digest, 48 padded
  // and 64 sealed.
  bytes::Bytes out(kIVSize + padded.b.size());
  std::copy(iv.begin(), iv.end(), out.begin());
  if (auto err = Crypt(ctx.get(), padded.b, out.data() + kIVSize)) return tl::unexpected(err);
  return out;
}

tl::expected<AccessKey, errors::Error> AKeyDecrypt(std::string_view password, bytes::View sealed) {
  // At least an IV and one block, and a multiple of 16; with a 16-byte IV this makes the
  // ciphertext whole blocks as well.
  if (sealed.size() < kIVSize + kBlock || sealed.size() % kBlock != 0) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "bad access key size %v", sealed.size()));
  }
  VK_TRY_ASSIGN(auto ctx, NewCipher(password, sealed.first(kIVSize), false));
  Wiped padded;
  padded.b.resize(sealed.size() - kIVSize);
  if (auto err = Crypt(ctx.get(), sealed.subspan(kIVSize), padded.b.data())) return tl::unexpected(err);

  // Crypt cannot tell a wrong password, since padding is off; the padding and digest checks here
  // are what refuse the resulting plaintext.
  auto plain = pkcs7Unpad(padded.b, kBlock);
  if (!plain) return tl::unexpected(errors::Wrapf(plain.error(), "failed to pkcs7 unpad"));
  // Fewer than 32 bytes leaves no room for the digest.
  if (plain->size() < kDigestSize) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "bad access key content size %v", plain->size()));
  }
  bytes::View stored = plain->first(kDigestSize);
  bytes::View body = plain->subspan(kDigestSize);
  Digest calc = Sha256(body);
  if (!bytes::Equal(stored, calc)) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "key hash %x != calc hash %x", stored, calc));
  }

  size_t pos = 0;
  // Records are read in the order written: root certificate, client certificate, key.
  VK_TRY_ASSIGN(auto root, ReadRecord(body, pos, "failed to read cert"));
  VK_TRY_ASSIGN(auto client, ReadRecord(body, pos, "failed to read cert"));
  VK_TRY_ASSIGN(auto key, ReadRecord(body, pos, "failed to read key"));
  return AccessKey{std::move(root), std::move(client), std::move(key)};
}

}  // namespace varkoll::tlsmanager
