// Throughput of the digest and of ECB over 1 MiB, and signatures per second on every named
// set, with the OpenSSL gost engine verifying the same digest and signature in the same
// program as the reference. After the runs a table gives both verification rates and their
// ratio for each set the engine can match (our signature must verify there).
#define OPENSSL_SUPPRESS_DEPRECATED  // the gost engine is reached through the ENGINE API
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/engine/gost28147/gost28147.h"
#include "crypto/uzdst/uzdst.h"

namespace {

namespace uzdst = varkoll::crypto::uzdst;
namespace gost = varkoll::crypto::uzdst::engine::gost28147;
namespace digest = varkoll::crypto::uzdst::digest::uzdst11062009a2;
namespace sig = varkoll::crypto::uzdst::signature::uzdst10922009a2;
namespace der = varkoll::crypto::uzdst::der;
using varkoll::bytes::Bytes;

constexpr size_t kMiB = 1 << 20;

Bytes Data(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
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
  Bytes out(data.size());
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

// A named set and the engine's name and identifier for the same curve.
struct Set {
  std::string_view name;
  const char* engine_paramset;
  const char* paramset_oid;
};
const Set kSets[] = {
    {uzdst::kParamSetTest, "0", "1.2.643.2.2.35.0"}, {uzdst::kParamSetA, "A", "1.2.643.2.2.35.1"},
    {uzdst::kParamSetB, "B", "1.2.643.2.2.35.2"},    {uzdst::kParamSetC, "C", "1.2.643.2.2.35.3"},
    {uzdst::kParamSetXchB, "XB", "1.2.643.2.2.36.1"},
};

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

// The gost engine, loaded once; null when it is not installed.
ENGINE* GostEngine() {
  static ENGINE* engine = [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e != nullptr && ENGINE_init(e) != 1) {
      ENGINE_free(e);
      return static_cast<ENGINE*>(nullptr);
    }
    // The key decoder of the GOST algorithms comes from the engine.
    if (e != nullptr) ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
  }();
  return engine;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Our public key as a GOST R 34.10-2001 SubjectPublicKeyInfo (RFC 4491) on the engine's
// curve identifier; the key octets are our raw form (x then y, little-endian).
Bytes GostSPKI(const sig::PublicKey& key, const char* paramset_oid) {
  const Bytes alg = der::OID(uzdst::NewObjectIdentifier("1.2.643.2.2.19")).value();
  const Bytes set = der::OID(uzdst::NewObjectIdentifier(paramset_oid)).value();
  const Bytes hash = der::OID(uzdst::NewObjectIdentifier("1.2.643.2.2.30.1")).value();
  const Bytes params = der::Sequence({set, hash});
  return der::Sequence({der::Sequence({alg, params}), der::BitString(der::OctetString(key.Raw()))});
}

// The engine reads the digest least significant byte first.
Bytes EngineDigest(const Bytes& e) { return Bytes(e.rbegin(), e.rend()); }

void BM_EngineVerify(benchmark::State& state, const Set* set) {
  ENGINE* engine = GostEngine();
  if (engine == nullptr) {
    state.SkipWithError("gost engine not available");
    return;
  }
  Keys k = KeysOn(set->name);
  const auto e = Data(32);
  const auto s = k.priv->SignDigest(e).value();
  const Bytes spki = GostSPKI(*k.pub, set->paramset_oid);
  const uint8_t* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!pkey) {
    state.SkipWithError("the engine refuses the public key");
    return;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyFree> ctx(EVP_PKEY_CTX_new(pkey.get(), engine));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    state.SkipWithError("no verification context");
    return;
  }
  const Bytes de = EngineDigest(e);
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), s.data(), s.size(), de.data(), de.size()) != 1) {
      state.SkipWithError("the engine does not accept our signature");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Collects the rates of the verification runs for the closing table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\n%-24s %6s %14s %14s %8s %14s\n", "set", "engine", "ours verify/s", "engine/s", "ratio",
                "ours sign/s");
    for (const Set& set : kSets) {
      std::string name(set.name);
      double ours = Rate("BM_VerifyDigest/" + name), engine = Rate("BM_EngineVerify/" + name),
             sign = Rate("BM_SignDigest/" + name);
      if (engine > 0 && ours > 0) {
        std::printf("%-24s %6s %14.0f %14.0f %8.2f %14.0f\n", name.c_str(), set.engine_paramset, ours, engine,
                    ours / engine, sign);
      } else {
        std::printf("%-24s %6s %14.0f %14s %8s %14.0f\n", name.c_str(), set.engine_paramset, ours, "not matched",
                    "-", sign);
      }
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Set& set : kSets) {
    std::string name(set.name);
    benchmark::RegisterBenchmark(("BM_SignDigest/" + name).c_str(), BM_SignDigest, set.name);
    benchmark::RegisterBenchmark(("BM_VerifyDigest/" + name).c_str(), BM_VerifyDigest, set.name);
    benchmark::RegisterBenchmark(("BM_EngineVerify/" + name).c_str(), BM_EngineVerify, &set);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
