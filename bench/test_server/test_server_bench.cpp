// Files accepted per second by the test server over real TCP on 127.0.0.1: clients send
// prebuilt requests of 32 full receipts (10 items each), each client those of its own
// terminal, and check 32 acknowledgements of status 0; the server runs in this process with its receipts directory on disk. Beside it,
// Process of one full receipt without the network. The copies an iteration wrote are removed
// outside the timed part: a real server writes each receipt's copies once, while writing the
// same names again would time the file system's flush of a replaced file.
//
//   bench_test_server                      (log level 4)
//   bench_test_server --log-level=6        (the mode's default level, dumps to /dev/null)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "hex/hex.h"
#include "logger/logger.h"
#include "support/local_time.h"
#include "test_receipt_server/drive.h"
#include "test_receipt_server/processor.h"
#include "test_receipt_server/server_fixture.h"

namespace varkoll::test_receipt_server::testing {
namespace {

constexpr size_t kFilesPerRequest = 32;
constexpr int kMaxClients = 8;

r10::Receipt TenItems(int n) {
  r10::Receipt r;
  r.ReceivedCash = 10000;
  r.Time = testsupport::LocalTime(2026, 3, 4, 9, 5, n % 60);
  for (int i = 0; i < 10; ++i) {
    r.Items.push_back(r10::NewReceiptItem("Item " + std::to_string(i), "4780000000001", "", "06101001001000000", 1,
                                          "1234567", uint8_t{1}, 1000, 12, 107, 1000, 0, 0, std::nullopt));
  }
  return r;
}

struct Setup {
  int alg;
  KeySet keys;
  // One terminal per client, as cash registers are: each has its own folder of copies.
  std::vector<std::unique_ptr<Drive>> drives;
  std::vector<bytes::Bytes> frames;
  m5::File oneFile;
  std::string dir;
  std::shared_ptr<MockStatService> stats;
  std::unique_ptr<Server> server;
  std::thread serving;
  uint16_t port = 0;

  explicit Setup(int a) : alg(a), keys(a == 0 ? DefaultKeySet() : P256Keys()) {
    for (int c = 0; c < kMaxClients; ++c) {
      auto drive = std::make_unique<Drive>(alg, keys, bytes::Bytes{'U', 'Z', 0x00, 0x00, 0x00, 0x00, 0x12, uint8_t(0x40 + c)});
      std::vector<m5::File> files;
      for (size_t i = 0; i < kFilesPerRequest; ++i)
        files.push_back(drive->FullReceipt(drive->Register(TenItems(int(i)), true)));
      if (c == 0) oneFile = files[0];
      frames.push_back(RequestFrame(NewRequest(drive->TIDText(), files)));
      drives.push_back(std::move(drive));
    }
    dir = std::filesystem::temp_directory_path() / ("bench-test-server-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(alg));
    std::filesystem::create_directories(dir + "/receipts");
    stats = std::make_shared<MockStatService>(dir + "/errors");
    auto s = NewServer("127.0.0.1:0", std::chrono::seconds(30), 16 << 20,
                       std::make_shared<MockStorage>(alg, keys.CardPublic, keys.P256CardPublic),
                       std::make_shared<MockKeyService>(keys), std::make_shared<MockSender>(), dir + "/receipts",
                       stats, {}, false, false, false);
    server = std::move(*s);
    port = *server->Listen();
    serving = std::thread([this] { server->Serve(); });
  }
  ~Setup() {
    server->Shutdown();
    serving.join();
    std::filesystem::remove_all(dir);
  }
};

// Removes the copies written so far, keeping the folders.
void RemoveCopies(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  for (const auto& f : files) std::filesystem::remove(f);
}

Setup& ForAlg(int alg) {
  static std::unique_ptr<Setup> setups[3];
  if (!setups[alg]) setups[alg] = std::make_unique<Setup>(alg);
  return *setups[alg];
}

void BM_FilesAcceptedOverTCP(benchmark::State& state) {
  Setup& s = ForAlg(int(state.range(0)));
  const int clients = int(state.range(1));
  size_t bad = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<size_t> ok(size_t(clients), 0);
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Reply r = Exchange(s.port, s.frames[size_t(c)]);
        for (const auto& a : r.response.AckFiles) ok[size_t(c)] += a.Status == m5::kAckAccepted;
      });
    }
    for (auto& t : threads) t.join();
    for (size_t n : ok) bad += kFilesPerRequest - n;
    state.PauseTiming();
    RemoveCopies(s.dir + "/receipts");
    state.ResumeTiming();
  }
  if (bad) state.SkipWithError("files not accepted");
  state.SetItemsProcessed(int64_t(state.iterations()) * clients * int64_t(kFilesPerRequest));
  state.counters["files/s"] = benchmark::Counter(double(state.iterations()) * clients * kFilesPerRequest,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilesAcceptedOverTCP)
    ->ArgNames({"alg", "clients"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({1, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProcessOneFullReceipt(benchmark::State& state) {
  Setup& s = ForAlg(int(state.range(0)));
  MockKeyService keys(s.keys);
  auto dh = keys.GenerateDHKey(s.alg == 0 ? hex::Encode(s.keys.CardPublic) : hex::Encode(s.keys.P256CardPublic),
                               s.alg, "0000");
  MockSender sender;
  MockDataProcessor p;
  p.senderSrv = &sender;
  p.statService = s.stats.get();
  p.terminalID = codec::NewTerminalID(s.drives[0]->TID()).value();
  p.appletVerion = 0x0321;
  p.dhkey = dh->secret;
  p.sigVer = dh->verifier;
  p.seed = dh->seed;
  p.tmpDir = s.dir + "/receipts";
  for (auto _ : state) {
    m5::AckFile ack;
    p.Process(s.oneFile, ack);
    if (ack.Status != m5::kAckAccepted) state.SkipWithError("not accepted");
    state.PauseTiming();
    RemoveCopies(s.dir + "/receipts");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ProcessOneFullReceipt)->ArgName("alg")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varkoll::test_receipt_server::testing

int main(int argc, char** argv) {
  uint32_t level = 4;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--log-level=", 12) == 0) {
      level = uint32_t(std::atoi(argv[i] + 12));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  varkoll::logger::SetOutput(sink);
  varkoll::logger::SetLevel(level);
  setenv("TZ", "UTC", 1);
  tzset();
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
