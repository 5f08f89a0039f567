// Protocol-5 request and reply bodies: what decodes encodes, and that encoding decodes and
// encodes to the same bytes. The first input byte picks the record.
#include "codec/message/message5/message5.h"
#include "fuzz.h"

using namespace varkoll;
using namespace varkoll::codec::message::message5;

namespace {

template <class R>
void Check(std::span<const uint8_t> body) {
  codec::tlv::Decoded d = codec::tlv::Decode(body);
  if (d.err) return;
  R r;
  if (r.Decode(d.tvs)) return;
  (void)r.Validate();
  (void)fmt::Sprintf("%2v", r);
  auto first = r.Encode();
  if (!first) return;  // a decoded value the encoder refuses (too long) is no fault
  codec::tlv::Decoded d2 = codec::tlv::Decode(*first);
  VK_FUZZ_CHECK(!d2.err);
  R again;
  VK_FUZZ_CHECK(!again.Decode(d2.tvs));
  auto second = again.Encode();
  VK_FUZZ_CHECK(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto body = fuzz::Bytes(data + 1, size - 1);
  if (data[0] & 1) {
    Check<Response>(body);
  } else {
    Check<Request>(body);
  }
  return 0;
}
