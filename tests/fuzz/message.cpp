// The framed stream: a frame that reads writes back to a frame that reads the same.
#include "codec/message/message.h"
#include "fuzz.h"

using namespace varkoll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codec::BytesReader in(fuzz::Bytes(data, size));
  for (int frame = 0; frame < 4; ++frame) {  // a stream may carry frames back to back
    codec::message::Message m;
    if (m.Read(in, 1 << 20, false).err) break;
    (void)fmt::Sprintf("%+v", m);
    codec::BufferWriter out;
    VK_FUZZ_CHECK(!m.Write(out).err);
    codec::BytesReader back(out.Bytes());
    codec::message::Message again;
    VK_FUZZ_CHECK(!again.Read(back, 1 << 20, false).err);
    VK_FUZZ_CHECK(again.Version == m.Version && again.TlvTag == m.TlvTag && again.TlvBody == m.TlvBody);
  }
  return 0;
}
