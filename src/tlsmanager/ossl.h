// The OpenSSL handles the TLS manager holds, each freed by its own function, and the one
// mapping of the library's error queue to our errors.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

#include "errors/errors.h"

namespace varkoll::tlsmanager {

template <class T, void (*F)(T*)>
struct OsslFree {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using OsslPtr = std::unique_ptr<T, OsslFree<T, F>>;

using X509Ptr = OsslPtr<X509, X509_free>;
using PKeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;

namespace ossl {
using Bio = OsslPtr<BIO, BIO_free_all>;
using PKeyCtx = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PKCS12Ptr = OsslPtr<PKCS12, PKCS12_free>;
using Name = OsslPtr<X509_NAME, X509_NAME_free>;
using BasicConstraints = OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BitString = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Integer = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Object = OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

inline void FreeGeneralNames(GENERAL_NAMES* p) { GENERAL_NAMES_free(p); }
using GeneralNames = OsslPtr<GENERAL_NAMES, FreeGeneralNames>;
inline void FreeObjects(STACK_OF(ASN1_OBJECT) * p) { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
using Objects = OsslPtr<STACK_OF(ASN1_OBJECT), FreeObjects>;
inline void FreeCerts(STACK_OF(X509) * p) { sk_X509_pop_free(p, X509_free); }
using Certs = OsslPtr<STACK_OF(X509), FreeCerts>;
inline void FreeData(unsigned char* p) { OPENSSL_free(p); }
using Data = OsslPtr<unsigned char, FreeData>;

// The whole error queue as one error under the name of the failed call; the queue is
// left empty.
errors::Error LastError(std::string_view what);
}  // namespace ossl

}  // namespace varkoll::tlsmanager
