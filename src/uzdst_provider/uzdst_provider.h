// Package uzdst_provider: the national algorithms inside OpenSSL 3, as a built-in provider
// named "uzdst": the object identifiers of the national key, curves, digests and signatures,
// the digests 20 and 21 (also by number, for the certificate code), key management for the
// national key (SubjectPublicKeyInfo read through Unmarshal and written through Marshal) and
// the signature (verify through VerifyDigest, sign through Sign).
//
// Load it into every library context that reads or writes certificates; LoadDefault serves
// the default context, which the TLS code and cpp-httplib use:
//
//   if (auto err = uzdst_provider::LoadDefault()) return err;
//   X509_verify_cert(...);  // now knows the national signature
//
// TLS has no signature scheme for the national key: a certificate chain may carry national
// signatures and a national root, but a TLS endpoint cannot prove a national leaf key
// (CheckTLSKey refuses it).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string_view>

#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "errors/errors.h"
#include "errors/result.h"
#include "openssl/openssl.h"

namespace varkoll::uzdst_provider {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

inline constexpr std::string_view kProviderName = "uzdst";
// The key type, as OpenSSL names it (the name of 1.2.860.3.15.1.1.2.1).
inline constexpr std::string_view kKeyType = "UZDST-1092-2009-2";
// The digests by their parameter-set names: hash id 20 (test S-box) and 21 (CryptoPro S-box).
inline constexpr std::string_view kDigestTest = "UZDST-1106-2009-2-Test";
inline constexpr std::string_view kDigestA = "UZDST-1106-2009-2-A";

// "tls: the national key UZDST-1092-2009-2 has no TLS signature scheme"
extern const errors::Error ErrNoTLSSignatureScheme;

// Makes the provider known to ctx (nullptr: the default context) and loads it there beside
// the default provider. Safe to call again. The providers stay loaded for the life of the
// process, so ctx must live as long (the default context, or one made once and kept).
errors::Error Load(OSSL_LIB_CTX* ctx);
// Load(nullptr), once per process.
errors::Error LoadDefault();

// The digest of hash id 20 or 21 from ctx's providers.
using MD = openssl::Owned<EVP_MD, EVP_MD_free>;
errors::Result<MD> FetchDigest(int hashID, OSSL_LIB_CTX* ctx = nullptr);

// National keys as OpenSSL keys, on their named parameter set (the test set included).
errors::Result<openssl::PKey> PrivateKeyToPKey(const sig::PrivateKey& key, OSSL_LIB_CTX* ctx = nullptr);
errors::Result<openssl::PKey> PublicKeyToPKey(const sig::PublicKey& key, OSSL_LIB_CTX* ctx = nullptr);

bool IsNationalKey(const EVP_PKEY* key);

// The national public key of a certificate, read with Unmarshal from the bytes the
// certificate carries, as the provider's decoder reads them: it succeeds exactly when OpenSSL
// can give the certificate's key, and its refusals keep their texts ("Unknown curve OID",
// ...), which OpenSSL's certificate code does not pass on. A key whose algorithm lies outside
// the national arc 1.2.860.3.15 gives "not a national key".
errors::Result<sig::PublicKey> CertificateKey(const X509* cert);
// CertificateKey's refusal for a certificate whose key lies on the national arc; nothing for
// a readable national key or any other key type.
errors::Error CheckCertificateKey(const X509* cert);

// ErrNoTLSSignatureScheme for a national key, which cannot sign a TLS handshake.
errors::Error CheckTLSKey(const EVP_PKEY* key);

}  // namespace varkoll::uzdst_provider
