// The cost of a sale on our side: validate, encode, pad, digest and encipher a receipt; and
// the QR code of its address.
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>

#include "codec/crypter/crypter0300/crypter.h"
#include "codec/qrcode/qrcode.h"
#include "codec/qrcode/render.h"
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

constexpr char kQRTemplate[] = "https://ofd.soliq.uz/check?t={terminalID}&r={receiptSeq}&c={code}";

// The receipt whose address every QR benchmark encodes.
std::string ReceiptUrl(const codec::qrcode::Generator& g) {
  return g.Url("UZ191211501234", "1234", "20240102030405", "0123456789ab");
}
std::string ReceiptQR(const codec::qrcode::Generator& g) {
  return g.Generate("UZ191211501234", "1234", "20240102030405", "0123456789ab");
}

void BM_QRCode(benchmark::State& state, const char* format) {
  auto g = codec::qrcode::NewGenerator(true, kQRTemplate, format, static_cast<uint32_t>(state.range(0)), "");
  for (auto _ : state) benchmark::DoNotOptimize(ReceiptQR(**g));
}
BENCHMARK_CAPTURE(BM_QRCode, png, "png")->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QRCode, bmp, "bmp")->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

// The reference for the PNG: the same steps with the image as 8-bit grey through libpng's
// simplified API at its default compression, once for the size and once for the bytes (the
// encoder the generator had before).
void BM_QRCodeEightBitPNG(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  auto g = codec::qrcode::NewGenerator(true, kQRTemplate, "png", size, "");
  for (auto _ : state) {
    auto m = codec::qrcode::EncodeMatrix(ReceiptUrl(**g));
    const codec::qrcode::GreyImage img = codec::qrcode::Render(*m, size);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(img.width);
    image.height = static_cast<png_uint_32>(img.height);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t n = 0;
    png_image_write_to_memory(&image, nullptr, &n, 0, img.pixels.data(), 0, nullptr);
    bytes::Bytes out(n);
    if (!png_image_write_to_memory(&image, out.data(), &n, 0, img.pixels.data(), 0, nullptr)) {
      state.SkipWithError(image.message);
      png_image_free(&image);
      break;
    }
    out.resize(n);
    benchmark::DoNotOptimize(codec::qrcode::Base64(out));
  }
}
BENCHMARK(BM_QRCodeEightBitPNG)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
