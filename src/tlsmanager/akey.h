// The access-key file: a root certificate, a client certificate and the client's private key
// (PEM texts) sealed under a password with AES-256-CBC, a SHA-256 digest inside the
// ciphertext making every change detectable.
//
//   sealed = IV(16) || AES-256-CBC(key = SHA-256(password), IV, PKCS#7(SHA-256(body) || body))
//   body   = three records, each a signed 32-bit little-endian length and that many bytes
#pragma once

#include <cstddef>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "tlsmanager/errors.h"

namespace varkoll::tlsmanager {

// The three texts of an access key, in record order.
struct AccessKey {
  bytes::Bytes rootCert;
  bytes::Bytes clientCert;
  bytes::Bytes clientKey;
};

// Seals the three texts (taken as they are) under the password with a fresh random IV.
tl::expected<bytes::Bytes, errors::Error> AKeyEncypt(std::string_view password, bytes::View rootCert,
                                                     bytes::View clientCert, bytes::View clientKey);

// Opens an access key. Every refusal (size, padding, digest, records) is based on
// ErrBadData or, for a record cut short, on errors::ErrEOF / ErrUnexpectedEOF; the password
// never appears in an error text.
tl::expected<AccessKey, errors::Error> AKeyDecrypt(std::string_view password, bytes::View sealed);

// PKCS#7 padding to blockSize (never 0): 1 to blockSize bytes, each holding their count.
bytes::Bytes pkcs7Pad(bytes::View data, size_t blockSize);
// The data without its padding, as a view into data. The last byte may exceed the block size.
tl::expected<bytes::View, errors::Error> pkcs7Unpad(bytes::View data, size_t blockSize);

}  // namespace varkoll::tlsmanager
