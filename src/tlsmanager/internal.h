// Helpers of the TLS manager shared by its source files.
#pragma once

#include <string>
#include <string_view>

#include "tlsmanager/tlsmanager.h"

namespace varkoll::tlsmanager::internal {

Result<PKeyPtr> GenerateRSAKey(int bits);
// The key as PKCS#1 DER in one "RSA PRIVATE KEY" PEM block.
Result<bytes::Bytes> KeyPEM(EVP_PKEY* key);
// The certificate's DER in one "CERTIFICATE" PEM block.
Result<bytes::Bytes> CertPEM(const X509* cert);
Result<PKeyPtr> ParsePKCS1PrivateKey(bytes::View der);
Result<X509Ptr> ParseCertificate(bytes::View der);
// A PKCS#12 file of the key, its certificate and the one CA certificate under the password.
Result<bytes::Bytes> EncodePKCS12(EVP_PKEY* key, const X509* cert, const X509* ca, std::string_view password);

}  // namespace varkoll::tlsmanager::internal
