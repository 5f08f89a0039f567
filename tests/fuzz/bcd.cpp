// Packed decimals and packed times: what reads writes back to itself.
#include "codec/bcd/bcd.h"
#include "fuzz.h"

using namespace varkoll;
using namespace varkoll::codec::bcd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::Bytes(data, size);
  // Whatever NewBCD8 accepts must rebuild from its own Bytes() into an equal value.
  if (auto n = NewBCD8(in)) {
    (void)n->String();
    auto back = NewBCD8(n->Bytes());
    VK_FUZZ_CHECK(back.has_value() && *back == *n);
    // The array, compare and arithmetic checks run only when the first eight or fewer input bytes
    // pass CheckBCD. A sum that cannot be formed is skipped; otherwise subtracting n from it must
    // give n back.
    if (CheckBCD(in.first(std::min<size_t>(size, 8))).IsNil()) {
      auto a = n->ToArray16();
      VK_FUZZ_CHECK(a.has_value());
      auto b = a->ToBCD8();
      VK_FUZZ_CHECK(b.has_value() && *b == *n);
      VK_FUZZ_CHECK(n->Compare(*n) == 0);
      if (auto sum = n->Add(*n)) {
        auto diff = sum->Sub(*n);
        VK_FUZZ_CHECK(diff.has_value() && *diff == *n);
      }
    }
  }
  // A time that unpacks must pack to bytes that unpack to the same time.
  if (auto t = UnpackTime(in)) {
    auto packed = PackTime(*t);
    auto again = UnpackTime(packed);
    VK_FUZZ_CHECK(again.has_value() && *again == *t);
  }
  return 0;
}
