// Package openssl: owning handles for the OpenSSL objects the system uses, the one source of
// random bytes, and the one place where OpenSSL failures become our errors.
//
//   openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
//   if (!ctx || EVP_EncryptInit_ex(ctx.get(), ...) != 1) return openssl::LastError("EVP_EncryptInit_ex");
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "errors/result.h"

namespace varkoll::openssl {

// A unique_ptr whose deleter is the OpenSSL free function F.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Free<T, F>>;

using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MDCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using MACCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MAC = Owned<EVP_MAC, EVP_MAC_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = Owned<::X509, X509_free>;
using X509Store = Owned<X509_STORE, X509_STORE_free>;
using X509StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509Req = Owned<X509_REQ, X509_REQ_free>;
using X509Name = Owned<X509_NAME, X509_NAME_free>;
using X509Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Bio = Owned<BIO, BIO_free_all>;
using BigNum = Owned<BIGNUM, BN_clear_free>;  // big numbers may hold key material
using BNCtx = Owned<BN_CTX, BN_CTX_free>;
// EC_KEY is deprecated in OpenSSL 3 (its free function is called out of line, so that users
// see no warning); some test oracles and older formats still need it.
struct ECKeyFree {
  void operator()(EC_KEY* k) const;
};
using ECKey = std::unique_ptr<EC_KEY, ECKeyFree>;
using ECGroup = Owned<EC_GROUP, EC_GROUP_free>;
using ECPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using ECDSASig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using PKCS12Ptr = Owned<PKCS12, PKCS12_free>;
using SSLCtx = Owned<SSL_CTX, SSL_CTX_free>;
using SSLPtr = Owned<SSL, SSL_free>;
using ASN1Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using ASN1Time = Owned<ASN1_TIME, ASN1_TIME_free>;

// "<what>: <entry>; <entry>..." from the whole OpenSSL error queue of this thread, oldest entry
// first, each as OpenSSL's "error:<code>:<library>::<reason>" text with its detail data when
// there is some; "<what> failed" when the queue is empty. The queue is empty afterwards.
errors::Error LastError(std::string_view what);

// The reason texts of the whole error queue of this thread, oldest first, joined by "; "; empty
// when the queue is empty. The queue is empty afterwards.
std::string DrainErrors();
// Only the reason of each entry ("certificate verify failed"), for texts that peers read.
std::string DrainReasons();

// Fills out from OpenSSL's cryptographically secure generator (RAND_bytes); a failure is
// LastError("RAND_bytes"), and out then holds nothing to use.
errors::Error RandomBytes(std::span<uint8_t> out);
// n fresh random bytes.
errors::Result<std::vector<uint8_t>> RandomBytes(size_t n);

}  // namespace varkoll::openssl
