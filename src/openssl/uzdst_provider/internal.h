// Shared between the provider's dispatch tables and its registration in OpenSSL.
#pragma once

#include <openssl/core.h>

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace varkoll::openssl::uzdst_provider::detail {

// The provider's entry point, as OSSL_PROVIDER_add_builtin takes it.
int ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                 void** provctx);

// Process-wide, once: the sixteen national object identifiers, the two signature algorithms
// mapped to their digest and key algorithm, and digests 20 and 21 by number.
void RegisterObjects();

// Puts err on this thread's OpenSSL error queue, under the provider's own library name.
void Raise(const errors::Error& err);

// The hash id (20 or 21) that OpenSSL's digest name stands for, or 0.
int HashIDOfName(std::string_view name);
// Dotted identifier of the signature algorithm over hash id 20 or 21.
std::string SignatureOIDOfHash(int hashID);

}  // namespace varkoll::openssl::uzdst_provider::detail
