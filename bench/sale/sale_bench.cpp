// SendSaleReceipt through the whole service: the emulated drive behind the real pcscd
// (version 0323, one step with the three-step switch off, three steps with it on), the store
// on disk (and on tmpfs), the API's HTTPS server on loopback with certificates made by the
// TLS manager, and keep-alive clients with a client certificate. Per configuration: calls per
// second, p50/p95/p99 of the call, and its parts as the API's timing observer reports them:
// the drive passes, the store commits, and the rest (HTTP, TLS, JSON, conversion,
// validation, encoding, digest, encryption, QR code, reply). A Ping over the same kind of
// connection is the transport's reference in the same run.
//
// The store files go to $VARKOLL_BENCH_DIR (default /tmp) and, for the tmpfs rows, /dev/shm.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "api/methods.h"
#include "codec/qrcode/qrcode.h"
#include "common/bench_rig.h"
#include "logger/logger.h"
#include "storage/storage.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::salebench {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const char kFactoryID[] = "479050324790503200001122334455667788";

// Set once by main and MakeCerts before any benchmark runs, then only read by PortFor and Client;
// diskDir holds the temporary directory for stores and certificates, tmpfsDir its counterpart
// under /dev/shm or diskDir itself.
std::string tlsDir, clientPem, rootCrt, diskDir, tmpfsDir;

// Exits at once with status 1, so the temporary directories made by main are left behind.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_sale: %s\n", why.c_str());
  std::exit(1);
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Root, server and client certificates by the TLS manager; the client's PFX turned into PEM.
void MakeCerts(const std::string& dir) {
  // Later code reads the server key pair back from tlsDir and the root certificate from
  // tlsDir/root.crt, so this directory must stay until the services stop.
  tlsDir = dir + "/tls";
  auto m = tlsmanager::NewTLSManager(tlsDir);
  if (!m) Fail("tls manager: " + m.error().Text());
  auto root = (*m)->GenerateTlsRoot("Root", "Bench", 1);
  // The Save calls return an error value that converts to true on failure, hence the unnegated
  // test.
  if (!root || (*m)->SaveRootCertKey(root->cert, root->key)) Fail("root certificate");
  // The root is reloaded from disk so that the server and client certificates are signed with the
  // stored pair.
  auto rk = (*m)->LoadRootCertKey();
  if (!rk) Fail("root certificate: " + rk.error().Text());
  auto server = (*m)->GenerateTlsServer(rk->cert.get(), rk->key.get(), "server", "Bench", 1, {}, {"127.0.0.1"});
  if (!server || (*m)->SaveServerCertKey(server->cert, server->key)) Fail("server certificate");
  // The client's common name is kFactoryID, the same name the HTTPS server is told to require, and
  // its PFX password is "bench", which the openssl command below passes back.
  auto pfx = (*m)->GenerateTlsClient(rk->cert.get(), rk->key.get(), kFactoryID, "Bench", 1, "bench");
  if (!pfx) Fail("client certificate: " + pfx.error().Text());
  std::ofstream(dir + "/client.pfx", std::ios::binary).write(reinterpret_cast<const char*>(pfx->data()),
                                                            std::streamsize(pfx->size()));
  clientPem = dir + "/client.pem";
  rootCrt = tlsDir + "/root.crt";
  // The PEM written here holds both the certificate and its unencrypted key, which is why Client
  // passes the same path twice.
  std::string cmd = "openssl pkcs12 -legacy -in " + dir + "/client.pfx -passin pass:bench -nodes -out " + clientPem +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) Fail("openssl pkcs12");
}

// Where the registrations spent their time, summed over the calls of one benchmark.
struct Parts {
  // Atomic because the timing observer runs on the server's threads while the benchmark threads
  // read and reset the sums.
  std::atomic<int64_t> driveNs{0}, storeNs{0}, calls{0};
  void Reset() {
    driveNs = 0;
    storeNs = 0;
    calls = 0;
  }
};
Parts parts;

struct Config {
  bool threeStep;
  bool qr;
  bool tmpfs;
  // Strict ordering so Config can key the services map.
  bool operator<(const Config& o) const {
    return std::tie(threeStep, qr, tmpfs) < std::tie(o.threeStep, o.qr, o.tmpfs);
  }
};

// One served Api per configuration, started on first use and kept for the program.
struct Service {
  std::shared_ptr<storage::DB> db;
  std::unique_ptr<api::Api> api;
  api::Dispatcher dispatcher;
  std::unique_ptr<api::HTTPServer> server;
  // Runs Serve; it must be joined before the Service is destroyed, which StopServices does.
  std::thread thread;
};
std::mutex servicesMu;
std::map<Config, std::unique_ptr<Service>> services;

int PortFor(const Config& c) {
  std::lock_guard l(servicesMu);
  // The lookup inserts an empty slot under the lock, so with several benchmark threads only the
  // first builds the service and the rest get its port.
  auto& slot = services[c];
  if (slot) return slot->server->Port();
  slot = std::make_unique<Service>();
  Service& s = *slot;
  const std::string dir = c.tmpfs ? tmpfsDir : diskDir;
  // The name encodes the two flags, e.g. three steps with no QR gives store-10.db; the tmpfs rows
  // differ by directory, not by name.
  const std::string file = dir + "/store-" + std::to_string(c.threeStep) + std::to_string(c.qr) + ".db";
  auto db = storage::NewKeyValueStorage(file);
  if (!db) Fail("store: " + db.error().Text());
  s.db = *db;
  api::ApiSettings as;
  as.appVersion = "bench";
  as.factoryID = *codec::NewFactoryID2(kFactoryID);
  as.db = s.db;
  auto qr = codec::qrcode::NewGenerator(c.qr, "https://ofd.soliq.uz/check?t={terminalID}&r={receiptSeq}&c={code}&s={sign}",
                                        "png", 300, "");
  if (!qr) Fail("qr: " + qr.error().Text());
  as.qrcodeGenerator = std::shared_ptr<const codec::qrcode::Generator>(std::move(*qr));
  as.enableRegisterReceipt3Step = c.threeStep;
  // Every registration on every service adds into the one global parts, so BM_Sale resets it at
  // its start.
  as.registrationTiming = [](const api::RegistrationTiming& t) {
    parts.driveNs += t.drive.count();
    parts.storeNs += t.store.count();
    parts.calls += 1;
  };
  s.api = std::move(*api::NewApi(std::move(as)));
  api::RegisterMethods(s.dispatcher, *s.api);
  api::HTTPSettings hs;
  // Port 0 lets the system choose a free port, which Port() reports afterwards.
  hs.address = "127.0.0.1:0";
  hs.clientCommonName = kFactoryID;
  auto server = api::Listen(hs, s.dispatcher);
  if (!server) Fail("listen: " + server.error().Text());
  s.server = std::move(*server);
  auto pair = (*tlsmanager::NewTLSManager(tlsDir))->GetServerX509KeyPair();
  const std::string root = Read(rootCrt);
  if (!pair || s.server->UseTLS(*pair, bytes::View(reinterpret_cast<const uint8_t*>(root.data()), root.size())))
    Fail("server TLS");
  // Capturing s by reference holds because the Service lives on the heap behind the map's
  // unique_ptr, whose address does not move.
  s.thread = std::thread([&s] { s.server->Serve(); });
  while (!s.server->Running()) std::this_thread::yield();
  return s.server->Port();
}

void StopServices() {
  for (auto& [c, s] : services) {
    s->server->Stop();
    s->thread.join();
  }
  // Clearing the map destroys the Services only after their threads have been joined.
  services.clear();
}

// Each benchmark thread makes its own client, so each has its own keep-alive connection.
std::unique_ptr<httplib::SSLClient> Client(int port) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port, clientPem, clientPem);
  c->set_ca_cert_path(rootCrt.c_str());
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(60, 0);
  return c;
}

std::string SaleCall(int items) {
  Json list = Json::array();
  uint64_t total = 0;
  for (int i = 0; i < items; ++i) {
    // Prices differ by item; VAT is the included share at 12 %, e.g. 450000 × 12 / 112 = 48214
    // after integer division.
    const uint64_t price = 450000 + uint64_t(i) * 100;
    list.push_back({{"Name", "Нон буханка " + std::to_string(i)}, {"Barcode", "4780000000007"}, {"Label", ""},
                    {"SPIC", "10100001001000000"}, {"Units", 1}, {"PackageCode", "1234567"}, {"Price", price},
                    {"VATPercent", 12}, {"VAT", price * 12 / 112}, {"Amount", 1000}, {"Discount", 0}, {"Other", 0}});
    total += price;
  }
  Json receipt = {{"Items", list}, {"ReceivedCash", total}, {"ReceivedCard", 0}, {"Time", "2026-12-15 10:20:30"}};
  return Json{{"jsonrpc", "2.0"}, {"method", "Api.SendSaleReceipt"}, {"params", {{"Receipt", receipt}}}, {"id", 1}}
      .dump();
}

double Percentile(std::vector<double>& v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is size × pct / 100, clamped to the last element: with 100 samples p99 takes index
  // 99 and p50 index 50. The vector is sorted in place.
  return v[std::min(v.size() - 1, v.size() * size_t(pct) / 100)];
}

void Report(benchmark::State& state, std::vector<double>& ms) {
  using C = benchmark::Counter;
  // Each thread reports its own percentiles; kAvgThreads averages them over threads, while calls,
  // summed over threads and taken as a rate, gives calls per second in all.
  state.counters["p50_ms"] = C(Percentile(ms, 50), C::kAvgThreads);
  state.counters["p95_ms"] = C(Percentile(ms, 95), C::kAvgThreads);
  state.counters["p99_ms"] = C(Percentile(ms, 99), C::kAvgThreads);
  state.counters["calls"] = C(double(ms.size()), C::kIsRate);
}

// Args: items, QR image (0/1), three steps (0/1), store on tmpfs (0/1).
void BM_Sale(benchmark::State& state) {
  // The Config fields come from args 2, 1 and 3, in the order threeStep, qr, tmpfs.
  const Config c{state.range(2) != 0, state.range(1) != 0, state.range(3) != 0};
  const int port = PortFor(c);
  const std::string body = SaleCall(int(state.range(0)));
  auto cli = Client(port);
  if (state.thread_index() == 0) parts.Reset();
  std::vector<double> ms;
  double sumMs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = cli->Post("/rpc/api", body, "application/json");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // A 200 reply without a "result" key, as a JSON-RPC error reply would be, also stops the
    // benchmark.
    if (!r || r->status != 200 || r->body.find("\"result\"") == std::string::npos) {
      state.SkipWithError(r ? r->body.c_str() : "no answer");
      break;
    }
    ms.push_back(took);
    sumMs += took;
  }
  Report(state, ms);
  // With several threads parts sums the calls of all of them while sumMs covers this thread only,
  // so the breakdown is reported only for one thread.
  if (state.thread_index() == 0 && parts.calls > 0 && state.threads() == 1) {
    const double n = double(parts.calls);
    const double driveMs = double(parts.driveNs) / 1e6 / n, storeMs = double(parts.storeNs) / 1e6 / n;
    state.counters["drive_ms"] = driveMs;
    state.counters["store_ms"] = storeMs;
    // The mean call minus the drive and store means, in microseconds: a 12 ms mean with 9 ms drive
    // and 2 ms store gives 1000.
    state.counters["rest_us"] = (sumMs / double(ms.size()) - driveMs - storeMs) * 1000;
  }
}

void SaleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"items", "qr", "steps3", "tmpfs"});
  // Twelve rows on disk (two step modes, QR off and on, 1, 10 and 100 items) and two tmpfs rows of
  // 10 items without QR, one per step mode.
  for (int steps3 : {0, 1})
    for (int qr : {0, 1})
      for (int items : {1, 10, 100}) b->Args({items, qr, steps3, 0});
  b->Args({10, 0, 0, 1});
  b->Args({10, 0, 1, 1});
}
BENCHMARK(BM_Sale)->Apply(SaleArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Four threads with separate connections share the one service of each configuration.
BENCHMARK(BM_Sale)
    ->ArgNames({"items", "qr", "steps3", "tmpfs"})
    ->Args({10, 0, 0, 0})
    ->Args({10, 0, 1, 0})
    ->Threads(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The transport alone: Ping over the same kind of connection to the same service.
void BM_PingReference(benchmark::State& state) {
  // This is the one-step, no-QR service on disk, the same one the matching BM_Sale rows use.
  auto cli = Client(PortFor({false, false, false}));
  const std::string body = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"b"},"id":1})";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = cli->Post("/rpc/api", body, "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  Report(state, ms);
}
BENCHMARK(BM_PingReference)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string FsType(const std::string& dir) {
  struct statfs s {};
  // "?" when statfs fails; unknown types are printed in hex.
  if (::statfs(dir.c_str(), &s) != 0) return "?";
  if (s.f_type == 0x01021994) return "tmpfs";
  if (s.f_type == 0xEF53) return "ext4";
  if (s.f_type == 0x794c7630) return "overlayfs";
  if (s.f_type == 0x58465342) return "xfs";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(s.f_type));
  return buf;
}

}  // namespace
}  // namespace varkoll::salebench

int main(int argc, char** argv) {
  using namespace varkoll::salebench;
  varkoll::logger::SetLevel(varkoll::logger::kError);
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("VARKOLL_BENCH_DIR");
  // An unset or empty variable falls back to /tmp; mkdtemp replaces the X's in the buffer, so tmpl
  // then holds the directory made.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varkoll-sale-bench-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) Fail("cannot make " + tmpl);
  diskDir = made;
  std::string shm = "/dev/shm/varkoll-sale-bench-XXXXXX";
  // If /dev/shm cannot take a directory, the tmpfs rows run on the disk directory.
  tmpfsDir = mkdtemp(shm.data()) ? shm : diskDir;
  std::fprintf(stderr, "store on disk: %s (%s); on tmpfs: %s (%s)\n", diskDir.c_str(), FsType(diskDir).c_str(),
               tmpfsDir.c_str(), FsType(tmpfsDir).c_str());
  // Must come before the benchmarks, since every service and client reads the certificate paths
  // set here.
  MakeCerts(diskDir);
  varkoll::bench::BenchRig rig;
  rig.Start({.version = "0323"});
  benchmark::RunSpecifiedBenchmarks();
  // Services stop before the rig and before their store directories are removed.
  StopServices();
  rig.Stop();
  std::filesystem::remove_all(diskDir);
  // Skipped when the tmpfs rows fell back to diskDir, which is already gone.
  if (tmpfsDir != diskDir) std::filesystem::remove_all(tmpfsDir);
  benchmark::Shutdown();
  return 0;
}
