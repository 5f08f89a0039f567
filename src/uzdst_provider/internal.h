// Shared between the provider's dispatch tables and its registration in OpenSSL.
#pragma once

#include <openssl/core.h>

#include <string>
#include <string_view>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "errors/errors.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::uzdst_provider::detail {

// The provider's entry point, as OSSL_PROVIDER_add_builtin takes it.
int ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                 void** provctx);

// Process-wide, once: the sixteen national object identifiers, the two signature algorithms
// mapped to their digest and key algorithm, and digests 20 and 21 by number.
void RegisterObjects();

// Puts err on this thread's OpenSSL error queue, under the provider's own library name.
void Raise(const errors::Error& err);

// The two signature algorithms the certificate layer knows, by the names of the national
// object identifier table: the hash id, its digest and the signature over it.
struct SignaturePairing {
  int hashID;
  std::string_view digest;
  std::string_view signature;
};
inline constexpr SignaturePairing kSignaturePairings[] = {
    {crypto::uzdst::digest::uzdst11062009a2::kHashIDTest, kDigestTest,
     "UZDST-1106-2009-2-Test-WITH-1092-2009-2"},
    {crypto::uzdst::digest::uzdst11062009a2::kHashIDA, kDigestA, "UZDST-1106-2009-2-A-WITH-1092-2009-2"},
};

// The hash id (20 or 21) that OpenSSL's digest name or dotted identifier stands for, or 0.
int HashIDOfName(std::string_view name);
// Dotted identifier of the signature algorithm over hash id 20, or else over 21.
std::string SignatureOIDOfHash(int hashID);

}  // namespace varkoll::uzdst_provider::detail
