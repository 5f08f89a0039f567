// The JSON-RPC service over keep-alive HTTPS with a client certificate: Ping calls per second
// with 1 and 8 clients beside a bare HTTPS server of the same library answering a fixed
// reply, back to back and after a pause; GetInfo through the service against the terminal and
// applet called directly and inside the bare server, all on the emulated drive, taking turns
// (p50/p99 in microseconds and the service's added latency).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "api/methods.h"
#include "applet/applet0300/applet_v0300.h"
#include "codec/factory_id.h"
#include "common/bench_rig.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "terminal/terminal.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::apibench {
namespace {

const char kFactoryID[] = "479050324790503200001122334455667788";
const std::string kPing = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"b"},"id":1})";
const std::string kGetInfo = R"({"jsonrpc":"2.0","method":"Api.GetInfo","id":1})";

std::string dir;

void Must(const std::string& cmd) {
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void MakeCerts() {
  char tmpl[] = "/tmp/varkoll-api-bench-XXXXXX";
  dir = mkdtemp(tmpl);
  std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
  Must("cd " + dir +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 2 -subj /CN=Root/O=B"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,digitalSignature");
  for (std::string name : {"server", "client"}) {
    std::string cn = name == "client" ? kFactoryID : "server";
    Must("cd " + dir + " && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
         ".csr -subj /CN=" + cn + "/O=B && openssl x509 -req -in " + name +
         ".csr -CA root.crt -CAkey root.key -CAcreateserial -out " + name + ".crt -days 2 -extfile " + name + ".ext");
  }
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// GetInfo as one terminal pass on the drive, without the service.
errors::Error DirectGetInfo() {
  static const codec::FactoryID id = *codec::NewFactoryID2(kFactoryID);
  return terminal::Execute(id, [](smartcard::Card& card, uint16_t) -> errors::Error {
    auto info = applet::applet0300::NewApplet(card)->GetInfo();
    return info ? errors::Error() : info.error();
  });
}

// The service and the bare server, for the whole program. The bare server also runs the
// direct GetInfo pass in its handler: what the library and the scheduling add to a drive
// call, without our dispatcher, frame and threads.
struct Servers {
  std::unique_ptr<api::Api> api;
  api::Dispatcher dispatcher;
  std::unique_ptr<api::HTTPServer> service;
  std::thread serviceThread;
  std::unique_ptr<httplib::SSLServer> bare;
  int barePort = 0;
  std::thread bareThread;

  void Start() {
    api::ApiSettings s;
    s.appVersion = "bench";
    s.factoryID = *codec::NewFactoryID2(kFactoryID);
    api = std::move(*api::NewApi(std::move(s)));
    api::RegisterMethods(dispatcher, *api);
    api::HTTPSettings hs;
    hs.address = "127.0.0.1:0";
    hs.clientCommonName = kFactoryID;
    service = std::move(*api::Listen(hs, dispatcher));
    auto pair = (*tlsmanager::NewTLSManager(dir))->GetServerX509KeyPair();
    std::string root = Read(dir + "/root.crt");
    if (!pair || service->UseTLS(*pair, bytes::View(reinterpret_cast<const uint8_t*>(root.data()), root.size())))
      std::exit(1);
    serviceThread = std::thread([this] { service->Serve(); });

    bare = std::make_unique<httplib::SSLServer>((dir + "/server.crt").c_str(), (dir + "/server.key").c_str(),
                                                (dir + "/root.crt").c_str());
    bare->set_tcp_nodelay(true);
    bare->set_keep_alive_max_count(1 << 30);
    bare->Post("/rpc/api", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"jsonrpc":"2.0","result":{"Message":"2026-01-01 00:00:00: b","ApplicationVersion":"bench"},"id":1})" "\n",
                      "application/json; charset=utf-8");
    });
    bare->Post("/rpc/getinfo", [](const httplib::Request&, httplib::Response& res) {
      errors::Error err = DirectGetInfo();
      res.set_content(err ? R"({"jsonrpc":"2.0","error":{},"id":1})" "\n" : R"({"jsonrpc":"2.0","result":{},"id":1})" "\n",
                      "application/json; charset=utf-8");
    });
    barePort = bare->bind_to_any_port("127.0.0.1");
    bareThread = std::thread([this] { bare->listen_after_bind(); });
    while (!service->Running() || !bare->is_running()) std::this_thread::yield();
  }
  void Stop() {
    service->Stop();
    bare->stop();
    serviceThread.join();
    bareThread.join();
  }
};
Servers* servers = nullptr;

std::unique_ptr<httplib::SSLClient> Client(int port) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port, dir + "/client.crt", dir + "/client.key");
  c->set_ca_cert_path((dir + "/root.crt").c_str());
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  return c;
}

double Percentile(std::vector<double>& us, int pct) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * pct / 100)];
}

// Latency percentiles of one client, in microseconds; with several clients the figure is
// their mean.
void Percentiles(benchmark::State& state, std::vector<double>& us, const std::string& prefix = "") {
  if (us.empty()) return;
  state.counters[prefix + "p50_us"] = benchmark::Counter(Percentile(us, 50), benchmark::Counter::kAvgThreads);
  state.counters[prefix + "p99_us"] = benchmark::Counter(Percentile(us, 99), benchmark::Counter::kAvgThreads);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void Calls(benchmark::State& state, int port, const std::string& body) {
  auto c = Client(port);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->Post("/rpc/api", body, "application/json");
    us.push_back(Since(t0));
    if (!r || r->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
}

void BM_PingService(benchmark::State& state) { Calls(state, servers->service->Port(), kPing); }
void BM_PingBareServer(benchmark::State& state) { Calls(state, servers->barePort, kPing); }
BENCHMARK(BM_PingService)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingBareServer)->Threads(1)->Threads(8)->UseRealTime();

// One call after the connection sat idle for a while, as between a cash register's calls or
// while a drive call runs elsewhere: on a busy machine both ends must be scheduled anew, which
// a drive method pays on top of its drive work, with the bare server as much as with ours.
void PausedCalls(benchmark::State& state, int port) {
  auto c = Client(port);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->Post("/rpc/api", kPing, "application/json");
    us.push_back(Since(t0));
    if (!r || r->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  Percentiles(state, us);
}
void BM_PingAfterPauseService(benchmark::State& state) { PausedCalls(state, servers->service->Port()); }
void BM_PingAfterPauseBareServer(benchmark::State& state) { PausedCalls(state, servers->barePort); }
BENCHMARK(BM_PingAfterPauseService)->Arg(5)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_PingAfterPauseBareServer)->Arg(5)->Iterations(1000)->UseRealTime();

// The emulated drive, started before the benchmarks.
bench::BenchRig* rigInstance = nullptr;

// The GetInfo paths take turns call by call, so a change in machine load falls on all alike:
// the direct pass, the service, and the bare server running the direct pass. The added
// latency is the service's percentile less the direct one; less the bare server's, it is
// what our own code adds over the library's transport.
void BM_GetInfoServiceVsDirect(benchmark::State& state) {
  auto c = Client(servers->service->Port());
  auto b = Client(servers->barePort);
  std::vector<double> service, direct, bare;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    errors::Error err = DirectGetInfo();
    direct.push_back(Since(t0));
    t0 = std::chrono::steady_clock::now();
    auto r = c->Post("/rpc/api", kGetInfo, "application/json");
    service.push_back(Since(t0));
    t0 = std::chrono::steady_clock::now();
    auto rb = b->Post("/rpc/getinfo", kGetInfo, "application/json");
    bare.push_back(Since(t0));
    for (const auto* res : {&r, &rb}) {
      bool answered = *res && (*res)->status == 200 && (*res)->body.find("\"result\"") != std::string::npos;
      if (!answered) err = errors::New("no result");
    }
    if (err) {
      state.SkipWithError("drive call failed");
      break;
    }
  }
  double s50 = Percentile(service, 50), s99 = Percentile(service, 99);
  double d50 = Percentile(direct, 50), d99 = Percentile(direct, 99);
  double b50 = Percentile(bare, 50), b99 = Percentile(bare, 99);
  state.counters["service_p50_us"] = s50;
  state.counters["service_p99_us"] = s99;
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  state.counters["added_p50_us"] = s50 - d50;
  state.counters["added_p99_us"] = s99 - d99;
  state.counters["over_bare_p50_us"] = s50 - b50;
  state.counters["over_bare_p99_us"] = s99 - b99;
}
// Enough turns for a steady p99 (about 30 s on the emulated drive).
BENCHMARK(BM_GetInfoServiceVsDirect)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace varkoll::apibench

int main(int argc, char** argv) {
  using namespace varkoll;
  logger::SetLevel(logger::kError);
  benchmark::Initialize(&argc, argv);
  apibench::MakeCerts();
  apibench::rigInstance = new bench::BenchRig();
  apibench::rigInstance->Start();
  apibench::servers = new apibench::Servers();
  apibench::servers->Start();
  benchmark::RunSpecifiedBenchmarks();
  apibench::servers->Stop();
  apibench::rigInstance->Stop();
  std::filesystem::remove_all(apibench::dir);
  return 0;
}
