// Throughput of CRC-32C and of the TLV decode and re-encode of a full protocol-5 request.
#include <benchmark/benchmark.h>

#include "codec/crcio/crcio.h"
#include "codec/message/message5/message5.h"
#include "codec/tlv/tlv.h"

namespace varkoll::codec {
namespace {

void BM_CRC32C(benchmark::State& state) {
  bytes::Bytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(crcio::Checksum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32C)->Arg(4 << 10)->Arg(2 << 20);

// A request as the sender builds it: 64 receipt files with a 191-byte header and a body.
bytes::Bytes Request64() {
  message::message5::Request r;
  r.TerminalID = NewTerminalIDFromString("AB012345678901").value();
  r.LocalTime = std::chrono::system_clock::now();
  r.SenderInfo = message::message5::SenderInfo{{}, "varkoll", "0123456789abcdef", "8.45"};
  for (int i = 0; i < 64; ++i) {
    message::message5::File f;
    f.Type = 1;
    f.Version = 10;
    f.Header = bytes::Bytes(191, static_cast<uint8_t>(i));
    f.Body = bytes::Bytes(400, static_cast<uint8_t>(i + 1));
    f.CryptoParamSet = 1;
    f.Tag = bytes::Bytes(8, static_cast<uint8_t>(i));
    r.Files.push_back(std::move(f));
  }
  return r.Encode().value();
}

void BM_RequestDecodeEncode(benchmark::State& state) {
  const auto body = std::make_shared<const bytes::Bytes>(Request64());
  for (auto _ : state) {
    auto d = tlv::Decode(body);
    message::message5::Request r;
    if (d.err || r.Decode(d.tvs)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.Encode());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}
BENCHMARK(BM_RequestDecodeEncode);

}  // namespace
}  // namespace varkoll::codec

BENCHMARK_MAIN();
