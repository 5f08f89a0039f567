// The store on a file on disk: durable writes beside the disk's own sync rate, the queries
// over large tables, and the cleaning.
//
//   bench_store [--benchmark_filter=...]      # store files go under $VARKOLL_BENCH_DIR or ./
//
// Sync rates vary widely between a busy and a quiet moment, so every write figure has a
// reference from the same run: the same bytes appended with pwrite and fdatasync. The
// single writer's figure takes turns with its reference in batches of 10, so that a slow
// moment of a shared disk falls on both sides alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "storage/key_value_db.h"
#include "storage/storage.h"

namespace varkoll::storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderSize = 191;
constexpr size_t kBodySize = 2048;

std::string BaseDir() {
  const char* d = std::getenv("VARKOLL_BENCH_DIR");
  return d != nullptr ? d : std::filesystem::current_path().string();
}

// A fresh directory for one benchmark's store.
std::string FreshDir(const std::string& name) {
  auto dir = std::filesystem::path(BaseDir()) / ("bench-store-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string FileSystemName(const std::string& path) {
  struct statfs s{};
  if (::statfs(path.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext2/ext3/ext4";
    case 0x01021994: return "tmpfs (syncs cost nothing: the figures say nothing of a disk)";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    case 0x65735546: return "fuse";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(s.f_type));
      return buf;
    }
  }
}

File SaleFile(uint64_t n) {
  File f;
  f.Type = kFullReceipt;
  f.Version = 1;
  f.FactoryID = "0a1b2c3d4e5f60718293a4b5c6d7e8f90011";
  f.TerminalID = "UZ19121150" + std::to_string(1000 + n % 8);
  f.AppletVersion = "0300";
  f.ReceiptSeq = std::to_string(n);
  f.CreateTime = "2024-03-05 14:07:09";
  f.Header = bytes::Bytes(kHeaderSize, static_cast<uint8_t>(n));
  f.Body = bytes::Bytes(kBodySize, static_cast<uint8_t>(n * 3));
  return f;
}

std::shared_ptr<DB> Open(const std::string& dir) {
  auto db = NewKeyValueStorage(dir + "/storage.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", fmt::Sprintf("%+v", db.error()).c_str());
    std::exit(1);
  }
  return *db;
}

// Latencies of one thread, folded into the counters of the benchmark.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, size_t(q * micros.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

// One store (or reference file) per benchmark configuration, shared by its threads and kept
// over the repeated runs of the configuration.
std::shared_ptr<DB> SharedStore(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<DB>> stores;
  std::lock_guard l(mu);
  auto& db = stores[key];
  if (!db) db = Open(FreshDir(key));
  return db;
}

// A file of its own per key; prefilled files have every block written and synced first, so
// that a later write changes no size and no extent.
int SharedFile(const std::string& key, size_t prefill = 0) {
  static std::mutex mu;
  static std::map<std::string, int> fds;
  std::lock_guard l(mu);
  auto it = fds.find(key);
  if (it != fds.end()) return it->second;
  std::string dir = FreshDir(key);
  int fd = ::open((dir + "/append.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bytes::Bytes block(1 << 16, 0);
  for (size_t at = 0; fd >= 0 && at < prefill; at += block.size()) {
    if (::pwrite(fd, block.data(), block.size(), off_t(at)) != ssize_t(block.size())) std::exit(1);
  }
  if (prefill > 0 && ::fsync(fd) != 0) std::exit(1);
  fds[key] = fd;
  return fd;
}

// Concurrent writers, each call committed before it returns.
void BM_NewFile(benchmark::State& state) {
  auto db = SharedStore(fmt::Sprintf("newfile-%d", state.threads()));
  std::vector<double> micros;
  uint64_t n = uint64_t(state.thread_index()) << 40 | uint64_t(Clock::now().time_since_epoch().count() & 0xffffff) << 16;
  for (auto _ : state) {
    File f = SaleFile(++n);
    auto t0 = Clock::now();
    if (auto err = db->NewFile(f)) state.SkipWithError(err.Text().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, micros);
  state.SetLabel("NewFile");
}

// The disk's own rate: the same bytes appended and synced, one sync per write.
void BM_SyncReference(benchmark::State& state) {
  const int fd = SharedFile(fmt::Sprintf("reference-%d", state.threads()));
  static std::atomic<off_t> offset{0};
  bytes::Bytes rec(kHeaderSize + kBodySize + 200, 0x5a);  // about what a stored file takes
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    off_t at = offset.fetch_add(off_t(rec.size()));
    if (::pwrite(fd, rec.data(), rec.size(), at) != ssize_t(rec.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("pwrite/fdatasync failed");
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, micros);
  state.SetLabel("pwrite+fdatasync");
}

double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One side of the alternating benchmark: wall and CPU time of its calls, each call's latency.
struct Side {
  double wall = 0, cpu = 0;
  int64_t calls = 0;
  std::vector<double> micros;

  template <class Call>
  void Batch(int n, const Call& call) {
    const double cpu0 = ThreadCPUSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      call();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += ThreadCPUSeconds() - cpu0;
    calls += n;
  }
  void Report(benchmark::State& state, const std::string& name) {
    if (calls == 0) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, size_t(q * micros.size()))]; };
    state.counters[name + "_per_second"] = double(calls) / wall;
    state.counters[name + "_cpu_us"] = cpu / double(calls) * 1e6;
    state.counters[name + "_p50_us"] = at(0.50);
    state.counters[name + "_p99_us"] = at(0.99);
  }
};

// The single writer's durable NewFile (with its archive copy when asked) beside the disk's own
// rate, in turns of 10 calls each, the first side changing every round. Two references: the
// bytes appended (each sync also commits the file's new size) and the same bytes rewritten
// in place in a file written before, as the store's log is after its first round. The rates,
// the ratios and the CPU per call (user and system time of the thread) of each side.
void BM_NewFileBesideSync(benchmark::State& state) {
  constexpr int kBatch = 10;
  constexpr size_t kInPlaceSize = 4 << 20;  // about the store's log at its checkpoint size
  const bool archive = state.range(0) != 0;
  auto db = SharedStore(fmt::Sprintf("alternate-%d", state.range(0)));
  const int fd = SharedFile(fmt::Sprintf("alternate-reference-%d", state.range(0)));
  const int inPlaceFd = SharedFile(fmt::Sprintf("alternate-in-place-%d", state.range(0)), kInPlaceSize);
  off_t offset = ::lseek(fd, 0, SEEK_END), inPlaceOffset = 0;
  const bytes::Bytes rec(kHeaderSize + kBodySize + 200, 0x5a);  // about what a stored file takes
  uint64_t n = uint64_t(Clock::now().time_since_epoch().count() & 0xffffff) << 16;
  auto sync = [&](int to, off_t at) {
    if (::pwrite(to, rec.data(), rec.size(), at) != ssize_t(rec.size()) || ::fdatasync(to) != 0) {
      state.SkipWithError("pwrite/fdatasync failed");
    }
  };
  Side store, raw, inPlace;
  struct Turn {
    Side* side;
    std::function<void()> call;
  };
  const Turn turns[] = {
      {&raw,
       [&] {
         sync(fd, offset);
         offset += off_t(rec.size());
       }},
      {&store,
       [&] {
         File f = SaleFile(++n);
         if (auto err = db->NewFile(f)) state.SkipWithError(err.Text().c_str());
         if (archive) db->ArchiveFile("UZ191211501001_0300_" + f.ReceiptSeq, f.Header, f.Body);
       }},
      {&inPlace,
       [&] {
         sync(inPlaceFd, inPlaceOffset);
         inPlaceOffset += off_t(rec.size());
         if (inPlaceOffset + off_t(rec.size()) > off_t(kInPlaceSize)) inPlaceOffset = 0;
       }},
  };
  size_t first = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(turns); ++i) {
      const Turn& t = turns[(first + i) % std::size(turns)];
      t.side->Batch(kBatch, t.call);
    }
    first = (first + 1) % std::size(turns);
  }
  store.Report(state, "store");
  raw.Report(state, "raw");
  inPlace.Report(state, "inplace");
  if (store.wall > 0) {
    state.counters["ratio"] = raw.wall / store.wall;
    state.counters["ratio_inplace"] = inPlace.wall / store.wall;
  }
  state.counters["files"] = double(store.calls);
  state.SetLabel(archive ? "NewFile+ArchiveFile beside pwrite+fdatasync" : "NewFile beside pwrite+fdatasync");
}

// A store of n full receipts, 99 % of them in final states and first in key order, the
// pending ones last; filled in one commit, then opened as users open it.
std::shared_ptr<DB> QueryStore(int64_t n) {
  static std::map<int64_t, std::shared_ptr<DB>> stores;
  auto& db = stores[n];
  if (db) return db;
  std::string dir = FreshDir("query-" + std::to_string(n));
  {
    auto filler = Open(dir);
    std::vector<File> files;
    files.reserve(size_t(n));
    const FileState finals[] = {kStateSent, kStateAck, kStateRejected, kStateAckError};
    // Record ids as the store gives them ("1", "2", ...); the last 1 % in byte order pending.
    std::vector<std::string> order;
    for (int64_t i = 1; i <= n; ++i) order.push_back(std::to_string(i));
    std::sort(order.begin(), order.end());
    std::set<std::string> pending(order.end() - n / 100, order.end());
    for (int64_t i = 1; i <= n; ++i) {
      File f = SaleFile(uint64_t(i));
      f.RecID = std::to_string(i);
      f.State = pending.count(f.RecID) ? kStateNew : finals[i % 4];
      files.push_back(std::move(f));
    }
    auto kv = std::static_pointer_cast<KeyValueDB>(filler);
    if (auto err = kv->NewFilesInOneCommit(files)) {
      std::fprintf(stderr, "%s\n", fmt::Sprintf("%+v", err).c_str());
      std::exit(1);
    }
  }
  db = Open(dir);
  return db;
}

void BM_FetchFiles32(benchmark::State& state) {
  auto db = QueryStore(state.range(0));
  for (auto _ : state) {
    auto files = db->FetchFiles(kFullReceipt, 32);
    if (!files || files->size() != 32) state.SkipWithError("fetch");
    benchmark::DoNotOptimize(files);
  }
}

void BM_ListFiles(benchmark::State& state) {
  auto db = QueryStore(state.range(0));
  for (auto _ : state) {
    auto files = db->ListFiles({kFullReceipt});
    if (!files || int64_t(files->size()) != state.range(0)) state.SkipWithError("list");
    benchmark::DoNotOptimize(files);
  }
}

void BM_GetFilesCountOfState(benchmark::State& state) {
  auto db = QueryStore(state.range(0));
  auto isNew = [](const FileState& s) { return s == kStateNew; };
  for (auto _ : state) {
    auto count = db->GetFilesCountOfState(isNew, {kFullReceipt});
    if (count.Err) state.SkipWithError("count");
    benchmark::DoNotOptimize(count);
  }
}

// Cleaning 100k records of which half are "ack", and what a NewFile waits behind it.
void BM_Clean(benchmark::State& state) {
  const int64_t n = state.range(0);
  double waitMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshDir("clean");
    {
      auto filler = Open(dir);
      std::vector<File> files;
      for (int64_t i = 1; i <= n; ++i) {
        File f = SaleFile(uint64_t(i));  // numbered by the store, as users' files are
        f.State = i % 2 == 0 ? kStateAck : kStateSent;
        files.push_back(std::move(f));
      }
      if (auto err = std::static_pointer_cast<KeyValueDB>(filler)->NewFilesInOneCommit(files)) {
        state.SkipWithError(err.Text().c_str());
      }
    }
    auto db = Open(dir);
    state.ResumeTiming();
    std::atomic<bool> started{false};
    std::thread cleaner([&] {
      started = true;
      if (auto err = db->Clean()) state.SkipWithError(err.Text().c_str());
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the cleaning take the writer
    File f = SaleFile(uint64_t(n + 1));
    auto t0 = Clock::now();
    if (auto err = db->NewFile(f)) state.SkipWithError(err.Text().c_str());
    waitMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cleaner.join();
  }
  state.counters["newfile_wait_ms"] = waitMs;
}

// One round is 30 calls; 4 s give a few hundred rounds on a fast disk.
BENCHMARK(BM_NewFileBesideSync)->Arg(0)->Arg(1)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_SyncReference)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NewFile)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FetchFiles32)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFilesCountOfState)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFiles)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clean)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varkoll::storage

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("store files under %s, file system %s\n", varkoll::storage::BaseDir().c_str(),
              varkoll::storage::FileSystemName(varkoll::storage::BaseDir()).c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The stores stay open until exit; their files (hundreds of megabytes) go now.
  for (const auto& e : std::filesystem::directory_iterator(varkoll::storage::BaseDir())) {
    if (e.path().filename().string().rfind("bench-store-", 0) == 0) std::filesystem::remove_all(e.path());
  }
  return 0;
}
