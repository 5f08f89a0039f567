// The gob record stream of the remote registry: records decode without fault, and a decoded
// record encodes and decodes to itself.
#include "fuzz.h"
#include "sc_registry_client/gob/gob.h"

using namespace varkoll;
using namespace varkoll::sc_registry_client::gob;

namespace {

const Type kRequest{"CardRequest", 65, {{"ATR", Kind::kBool}, {"Command", Kind::kBytes}}};
const Type kResponse{"CardResponse", 66, {{"Response", Kind::kBytes}, {"ErrorMessage", Kind::kString}}};

// Reads in small pieces, so that the decoder's joins are exercised too.
class Chunks final : public Reader {
 public:
  explicit Chunks(bytes::View data) : data_(data) {}
  tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return tl::unexpected(errors::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size(), size_t{7}});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  bytes::View data_;
};

class Sink final : public Writer {
 public:
  errors::Error Write(bytes::View data) override {
    out.insert(out.end(), data.begin(), data.end());
    return nullptr;
  }
  bytes::Bytes out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Type& type = (data[0] & 1) ? kResponse : kRequest;
  Chunks in(fuzz::Bytes(data + 1, size - 1));
  Decoder dec(in);
  for (int i = 0; i < 8; ++i) {
    auto rec = dec.Decode(type);
    if (!rec) break;
    Sink sink;
    VK_FUZZ_CHECK(Encoder(sink).Encode(type, *rec).IsNil());
    Chunks back(sink.out);
    auto again = Decoder(back).Decode(type);
    VK_FUZZ_CHECK(again.has_value() && *again == *rec);
  }
  return 0;
}
