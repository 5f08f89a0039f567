// The OpenSSL handles the TLS manager holds, over the shared owning types, and the handles
// of the shared package has no name for.
#pragma once

#include <openssl/x509v3.h>

#include "openssl/openssl.h"

namespace varkoll::tlsmanager {

template <class T, void (*F)(T*)>
using OsslPtr = openssl::Owned<T, F>;

using X509Ptr = openssl::X509Ptr;
using PKeyPtr = openssl::PKey;

namespace ossl {
using openssl::LastError;
using Bio = openssl::Bio;
using PKCS12Ptr = openssl::PKCS12Ptr;
using Name = openssl::X509Name;
using Integer = openssl::ASN1Integer;
using BasicConstraints = OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BitString = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;

inline void FreeGeneralNames(GENERAL_NAMES* p) { GENERAL_NAMES_free(p); }
using GeneralNames = OsslPtr<GENERAL_NAMES, FreeGeneralNames>;
inline void FreeObjects(STACK_OF(ASN1_OBJECT) * p) { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
using Objects = OsslPtr<STACK_OF(ASN1_OBJECT), FreeObjects>;
inline void FreeCerts(STACK_OF(X509) * p) { sk_X509_pop_free(p, X509_free); }
using Certs = OsslPtr<STACK_OF(X509), FreeCerts>;
inline void FreeData(unsigned char* p) { OPENSSL_free(p); }
using Data = OsslPtr<unsigned char, FreeData>;
}  // namespace ossl

}  // namespace varkoll::tlsmanager
