// The access-key file under a fixed password: refusals never fail hard, and an opened key
// seals and opens again to the same three texts.
#include "fuzz.h"
#include "tlsmanager/akey.h"

using namespace varkoll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kPassword = "fuzz password";
  auto key = tlsmanager::AKeyDecrypt(kPassword, fuzz::Bytes(data, size));
  if (!key) return 0;
  auto sealed = tlsmanager::AKeyEncypt(kPassword, key->rootCert, key->clientCert, key->clientKey);
  VK_FUZZ_CHECK(sealed.has_value());
  auto again = tlsmanager::AKeyDecrypt(kPassword, *sealed);
  VK_FUZZ_CHECK(again.has_value() && again->rootCert == key->rootCert && again->clientCert == key->clientCert &&
                again->clientKey == key->clientKey);
  return 0;
}
