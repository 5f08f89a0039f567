// Throughput of the digest and of ECB over 1 MiB, and signatures per second.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/engine/gost28147/gost28147.h"
#include "crypto/uzdst/uzdst.h"

namespace {

namespace uzdst = varkoll::crypto::uzdst;
namespace gost = varkoll::crypto::uzdst::engine::gost28147;
namespace digest = varkoll::crypto::uzdst::digest::uzdst11062009a2;
namespace sig = varkoll::crypto::uzdst::signature::uzdst10922009a2;

constexpr size_t kMiB = 1 << 20;

varkoll::bytes::Bytes Data(size_t n) {
  varkoll::bytes::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

void BM_Digest(benchmark::State& state) {
  const auto data = Data(kMiB);
  for (auto _ : state) {
    digest::Hash h = digest::NewA();
    h.Write(data);
    benchmark::DoNotOptimize(h.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Digest);

void BM_ECBEncrypt(benchmark::State& state) {
  const auto data = Data(kMiB);
  varkoll::bytes::Bytes out(data.size());
  gost::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  auto ecb = gost::NewCipher(key, gost::SboxCryptoPro).NewECBEncrypter();
  for (auto _ : state) {
    ecb.CryptBlocks(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ECBEncrypt);

struct Keys {
  std::optional<sig::PrivateKey> priv;
  std::optional<sig::PublicKey> pub;
};

Keys KeysOn(std::string_view set) {
  auto curve = sig::NewCurveFromParams(uzdst::ParamsByName().find(set)->second).value();
  auto d = Data(32);
  Keys k;
  k.priv.emplace(sig::NewPrivateKey(curve, 32, d).value());
  k.pub.emplace(k.priv->PublicKey().value());
  return k;
}

void BM_SignDigest(benchmark::State& state, std::string_view set) {
  Keys k = KeysOn(set);
  const auto e = Data(32);
  for (auto _ : state) benchmark::DoNotOptimize(k.priv->SignDigest(e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SignDigest, Test, uzdst::kParamSetTest);
BENCHMARK_CAPTURE(BM_SignDigest, A, uzdst::kParamSetA);

void BM_VerifyDigest(benchmark::State& state, std::string_view set) {
  Keys k = KeysOn(set);
  const auto e = Data(32);
  const auto s = k.priv->SignDigest(e).value();
  for (auto _ : state) {
    auto ok = k.pub->VerifyDigest(e, s);
    if (!ok || !*ok) state.SkipWithError("signature not valid");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_VerifyDigest, Test, uzdst::kParamSetTest);
BENCHMARK_CAPTURE(BM_VerifyDigest, A, uzdst::kParamSetA);

}  // namespace
