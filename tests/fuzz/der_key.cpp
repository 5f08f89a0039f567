// The DER reader of national public keys: a key that reads marshals to DER that reads back to
// the same key.
#include "crypto/uzdst/uzdst.h"
#include "fuzz.h"

using namespace varkoll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crypto::uzdst::X509PublicKey info;
  auto key = info.Unmarshal(fuzz::Bytes(data, size));
  if (!key) return 0;
  crypto::uzdst::X509PublicKey out;
  auto der = out.Marshal(*key);
  if (!der) return 0;  // a curve the writer has no name for
  crypto::uzdst::X509PublicKey back;
  auto again = back.Unmarshal(*der);
  VK_FUZZ_CHECK(again.has_value() && again->Raw() == key->Raw());
  return 0;
}
