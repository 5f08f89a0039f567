// Receipt format 10: decoding, validation, the texts and the total block never fail hard; a
// validated receipt encodes.
#include "codec/receipt/receipt10/receipt10.h"
#include "fuzz.h"

using namespace varkoll;
using namespace varkoll::codec::receipt::receipt10;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodedReceipt d = DecodeReceipt(fuzz::Bytes(data, size));
  if (d.err) return 0;
  Receipt r = d.receipt;
  const bool valid = r.Validate().empty();
  (void)fmt::Sprintf("%+v", r);
  (void)r.Change();
  (void)MakeTotalBlock(r);
  if (!valid) return 0;
  VK_FUZZ_CHECK(EncodeReceipt(r).has_value());
  return 0;
}
