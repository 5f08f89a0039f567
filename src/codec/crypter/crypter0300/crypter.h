// Package crypter0300: the cryptography around a full receipt of applet protocol 0x03xx.
//
// The receipt body is enciphered with GOST 28147-89 (ECB, CryptoPro S-box) under the 32-byte
// body key that the drive hands out at registration. The receiving side recovers that key
// from the stored header with DecryptKey, and opens and checks the header's enciphered part
// with DecryptVerifyHeader, both under the AES key that the drive shares with the fiscal
// server.
#pragma once

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/crypter/crypter0300/verifier.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "errors/errors.h"

namespace varkoll::codec::crypter::crypter0300 {

extern const errors::Error ErrBadData;  // "bad data"

// Length of the body key.
inline constexpr size_t kBodyKeySize = 32;

// GOST 28147-89 ECB encryption of data under the 32-byte body key. A key of another length
// or data that is not a whole number of 8-byte blocks fails with ErrBadData.
tl::expected<bytes::Bytes, errors::Error> Encrypt(bytes::View key, bytes::View data);
// The inverse of Encrypt, with the same checks.
tl::expected<bytes::Bytes, errors::Error> Decrypt(bytes::View key, bytes::View data);

// The 64 plain bytes of the header's enciphered part and whether the drive's signature over
// them and the open part holds. key is an AES key of 16, 24 or 32 bytes. A signature that
// does not hold is no error (valid is false); an error means the check could not be made.
struct VerifiedHeader {
  bytes::Bytes plain;
  bool valid = false;
};
tl::expected<VerifiedHeader, errors::Error> DecryptVerifyHeader(
    bytes::View key, const SignatureVerifier& verifier,
    const decoder::decoder0300::RegisterReceiptResponse& answer,
    const decoder::decoder0300::SemiEncryptedReceiptInfo& info);

// The body key deciphered with AES from the answer's enciphered copy; empty when the answer
// carries none.
tl::expected<bytes::Bytes, errors::Error> DecryptKey(
    bytes::View key, const decoder::decoder0300::RegisterReceiptResponse& answer);

}  // namespace varkoll::codec::crypter::crypter0300
