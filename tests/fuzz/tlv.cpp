// TLV trees: whatever decodes, each top-level element re-encodes and decodes to itself.
#include "codec/tlv/tlv.h"
#include "fuzz.h"

using namespace varkoll;

// d.err is not checked: every element the decode returned must survive the round trip, whatever
// became of the rest of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codec::tlv::Decoded d = codec::tlv::Decode(fuzz::Bytes(data, size));
  (void)d.tvs.String();
  for (const auto& tv : d.tvs) {
    // Encoded alone, an element must decode back to exactly one top-level element with the same
    // tag and the same value bytes.
    auto enc = codec::tlv::Encode(tv->Tag, tv->Value);
    VK_FUZZ_CHECK(enc.has_value());
    codec::tlv::Decoded again = codec::tlv::Decode(*enc);
    VK_FUZZ_CHECK(!again.err && again.tvs.size() == 1);
    VK_FUZZ_CHECK(again.tvs[0]->Tag == tv->Tag);
    VK_FUZZ_CHECK(std::equal(again.tvs[0]->Value.begin(), again.tvs[0]->Value.end(), tv->Value.begin(),
                             tv->Value.end()));
  }
  return 0;
}
