// The cost of a sale on our side: validate, encode, pad, digest and encipher a receipt; and
// the QR code of its address.
#include <benchmark/benchmark.h>

#include <chrono>

#include "codec/crypter/crypter0300/crypter.h"
#include "codec/qrcode/qrcode.h"
#include "codec/receipt/receipt10/receipt10.h"

namespace {

using namespace varkoll;
namespace r10 = codec::receipt::receipt10;

r10::Receipt MakeReceipt(int items) {
  r10::Receipt r;
  r.Time = std::chrono::system_clock::now();
  uint64_t total = 0;
  for (int i = 0; i < items; ++i) {
    r.Items.push_back(r10::NewReceiptItem("Нон буханка " + std::to_string(i), "4780000000007", "",
                                          "10100001001000000", 0, "1234567", uint8_t{0}, 450000, 12, 48214,
                                          2000, 0, 0, std::nullopt));
    total += 450000;
  }
  r.ReceivedCash = total;
  return r;
}

void BM_ReceiptPath(benchmark::State& state) {
  const r10::Receipt base = MakeReceipt(static_cast<int>(state.range(0)));
  const bytes::Bytes key(32, 0x5a);
  for (auto _ : state) {
    r10::Receipt r = base;
    auto problems = r.Validate();
    auto enc = r10::EncodeReceipt(r);
    const bytes::Bytes padded = r10::PaddEncodedReceipt(enc->tlv);
    auto hash = r10::CalcHash(padded);
    auto body = codec::crypter::crypter0300::Encrypt(key, padded);
    benchmark::DoNotOptimize(problems);
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ReceiptPath)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_QRCode(benchmark::State& state, const char* format) {
  auto g =
      codec::qrcode::NewGenerator(true, "https://ofd.soliq.uz/check?t={terminalID}&r={receiptSeq}&c={code}",
                                  format, static_cast<uint32_t>(state.range(0)), "");
  for (auto _ : state) {
    benchmark::DoNotOptimize((*g)->Generate("UZ191211501234", "1234", "20240102030405", "0123456789ab"));
  }
}
BENCHMARK_CAPTURE(BM_QRCode, png, "png")->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QRCode, bmp, "bmp")->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
