// Helpers of the TLS manager shared by its source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tlsmanager/tlsmanager.h"

namespace varkoll::tlsmanager::internal {

Result<PKeyPtr> GenerateRSAKey(int bits);
// The key as PKCS#1 DER in one "RSA PRIVATE KEY" PEM block.
Result<bytes::Bytes> KeyPEM(EVP_PKEY* key);
// The certificate's DER in one "CERTIFICATE" PEM block.
Result<bytes::Bytes> CertPEM(const X509* cert);
// One PEM block: its type line and its decoded bytes.
struct PemBlock {
  std::string type;
  bytes::Bytes der;
};
// The first PEM block of the text, text before it ignored; nullopt when there is none.
// After returns where the next block search starts.
std::optional<PemBlock> NextPemBlock(bytes::View text, size_t& pos);
Result<PKeyPtr> ParsePKCS1PrivateKey(bytes::View der);
Result<X509Ptr> ParseCertificate(bytes::View der);
// Any private key of the TLS layer: PKCS#1, PKCS#8 or SEC 1.
Result<PKeyPtr> ParseAnyPrivateKey(bytes::View der);
// A PKCS#12 file of the key, its certificate and the one CA certificate under the password.
Result<bytes::Bytes> EncodePKCS12(EVP_PKEY* key, const X509* cert, const X509* ca, std::string_view password);

}  // namespace varkoll::tlsmanager::internal
