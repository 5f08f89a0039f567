// The acknowledgement pass on 100 receipts: the emulated drive behind the rig's pcscd holds
// 100 unacknowledged receipts, the store on disk their 100 receipt files "sent" with
// acknowledgements "new". One pass (both repairs on) is timed; setup is outside the timing.
// Reference, in the same run: the same 100 AckReceipt commands in one bare terminal pass.
//
// Counters: apdus_per_ack (commands the drive received / 100), drive_ms (the drive
// transaction), states_ms (the state step), and for the reference bare_ms and bare_apdus.
// The store is written under $VARKOLL_BENCH_DIR (default: the working directory), which should
// be a real disk, not tmpfs.
#include <benchmark/benchmark.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/ack.h"
#include "api/api.h"
#include "api/queue.h"
#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/decrypter.h"
#include "codec/bcd/bcd.h"
#include "codec/factory_id.h"
#include "codec/util/util.h"
#include "common/bench_rig.h"
#include "errors/result.h"
#include "logger/logger.h"
#include "storage/storage.h"
#include "terminal/terminal.h"

namespace varkoll::ackbench {
namespace {

// One identity for the whole run: stored as text in each file's FactoryID, and parsed by ID() for
// the terminal passes and the service settings.
const char kFactoryID[] = "479050324790503200001122334455667788";
// Sets the number of sales per setup, the service's receipt limit, the SuccessCount a pass must
// reach, and the divisor for apdus_per_ack.
constexpr int kReceipts = 100;

// Set once in main before any benchmark runs. The service is given the same db, so the files
// Prepare writes are the ones the pass reads.
bench::BenchRig* rig = nullptr;
std::string dir;
std::shared_ptr<storage::DB> db;
std::unique_ptr<api::Api> service;

// Parses the constant on every call. The result is dereferenced without a check, so the constant
// must be a valid factory ID.
codec::FactoryID ID() { return *codec::NewFactoryID2(kFactoryID); }

// 100 sales on the drive; with store set, their records become receipt files "sent" with
// the server's acknowledgements "new", as a delivery leaves them. Gives the messages.
std::vector<bytes::Bytes> Prepare(bool store) {
  std::vector<bytes::Bytes> acks;
  // One terminal pass registers the sales and reads them back. The first error leaves the lambda
  // and becomes Execute's result.
  errors::Error err = terminal::Execute(ID(), [&](smartcard::Card& card, uint16_t) -> errors::Error {
    auto applet = applet::applet0300::NewApplet(card);
    // Every sale gets the same fixed 32-byte digest.
    const bytes::Bytes digest(32, 0x11);
    // Three zero amounts, then the receipt time.
    bytes::Bytes block(18, 0x00);
    // The packed current time goes after the 18 zero bytes, so the block is 18 bytes plus the
    // packed time's length.
    const auto when = codec::bcd::PackTime(std::chrono::system_clock::now());
    block.insert(block.end(), when.begin(), when.end());
    for (int i = 0; i < kReceipts; ++i) {
      VK_TRY(applet->RegisterSaleReceipt(digest, block));
    }
    // Records are numbered from 1, so the loop reads records 1 to 100.
    for (uint16_t i = 1; i <= kReceipts; ++i) {
      VK_TRY_ASSIGN(auto record, applet->GetReceipt(i));
      // The decrypted header supplies the terminal ID and sequence that the acknowledgement
      // message is built from, along with a fixed 16-byte value.
      VK_TRY_ASSIGN(auto dec, applet::applet0300::NewReceiptInfoDecrypter(record));
      const auto& h = *dec->ReceiptInfoHeader();
      VK_TRY_ASSIGN(auto msg, codec::util::MakeServerAckMessage(bytes::Bytes(16, 0x5A), h.TerminalID(),
                                                                h.ReceiptSeq()));
      acks.push_back(msg);
      // With store false only the messages are collected. The bare reference sends them straight
      // to the drive.
      if (!store) continue;
      storage::File f;
      f.Type = storage::kReceipt;
      f.Version = 1;
      f.FactoryID = kFactoryID;
      f.TerminalID = h.TerminalID().String();
      f.AppletVersion = "0321";
      f.ReceiptSeq = h.ReceiptSeq().String();
      f.CreateTime = "2026-12-15 10:20:30";
      // The header is the raw record exactly as the drive returned it.
      f.Header = record;
      if (auto e = db->NewFile(f)) return e;
      storage::File ack;
      // The acknowledgement is tied to its receipt file through RecID, which is read from f after
      // NewFile has returned.
      ack.RecID = f.RecID;
      ack.Type = storage::kReceiptAck;
      ack.Version = 1;
      ack.FactoryID = f.FactoryID;
      ack.TerminalID = f.TerminalID;
      ack.AppletVersion = f.AppletVersion;
      ack.ReceiptSeq = f.ReceiptSeq;
      ack.CreateTime = f.CreateTime;
      ack.Body = msg;
      if (auto e = db->SaveAckFileSentRecFile(ack)) return e;
    }
    return nullptr;
  });
  // A failure discards any partial list, so callers detect it by the size check alone. For
  // example, an error on the 40th file returns an empty vector rather than 39 messages.
  if (err) {
    std::fprintf(stderr, "setup: %s\n", fmt::Sprintf("%+v", err).c_str());
    acks.clear();
  }
  return acks;
}

size_t Commands() { return rig->Commands(); }

void BM_AckPass100Receipts(benchmark::State& state) {
  double drive = 0, states = 0, apdus = 0;
  for (auto _ : state) {
    // Setup runs before t0 in every iteration, so it stays outside the manually set time. Each
    // call adds another 100 sales and files.
    if (Prepare(true).size() != kReceipts) {
      state.SkipWithError("setup failed");
      break;
    }
    // Clearing the trace here leaves the setup's commands out, so Commands() afterwards counts
    // only the pass.
    rig->drive().ClearTrace();
    dto::AckReply reply;
    api::AckPassTimes times;
    const auto t0 = std::chrono::steady_clock::now();
    errors::Error err = api::AckReceivedFiles(*service, reply, &times);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // A pass counts only if every one of the 100 receipts is reported as succeeded.
    if (err || reply.SuccessCount != kReceipts) {
      state.SkipWithError("pass failed");
      break;
    }
    // Worked example: 300 commands in the pass give 3 commands per acknowledgement.
    apdus += double(Commands()) / kReceipts;
    drive += std::chrono::duration<double, std::milli>(times.drives).count();
    states += std::chrono::duration<double, std::milli>(times.states).count();
  }
  const double n = double(state.iterations());
  state.counters["apdus_per_ack"] = apdus / n;
  state.counters["drive_ms"] = drive / n;
  state.counters["states_ms"] = states / n;
}
// With UseManualTime the reported time is only what SetIterationTime recorded, over exactly five
// iterations.
BENCHMARK(BM_AckPass100Receipts)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareAckReceipt100(benchmark::State& state) {
  double apdus = 0;
  for (auto _ : state) {
    auto acks = Prepare(false);
    if (acks.size() != kReceipts) {
      state.SkipWithError("setup failed");
      break;
    }
    rig->drive().ClearTrace();
    const auto t0 = std::chrono::steady_clock::now();
    // All 100 AckReceipt commands go in one terminal pass, and the first failure ends it.
    errors::Error err = terminal::Execute(ID(), [&](smartcard::Card& card, uint16_t) -> errors::Error {
      auto applet = applet::applet0300::NewApplet(card);
      for (const auto& a : acks)
        if (auto e = applet->AckReceipt(a)) return e;
      return nullptr;
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (err) {
      state.SkipWithError("bare pass failed");
      break;
    }
    // This is the command count for the whole pass, not per acknowledgement. Divide it by
    // kReceipts to compare with apdus_per_ack.
    apdus += double(Commands());
  }
  state.counters["bare_apdus"] = apdus / double(state.iterations());
}
BENCHMARK(BM_BareAckReceipt100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varkoll::ackbench

int main(int argc, char** argv) {
  using namespace varkoll;
  logger::SetLevel(logger::kError);
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("VARKOLL_BENCH_DIR");
  // A directory per process id keeps concurrent runs from sharing a store. It is removed when main
  // ends.
  ackbench::dir = std::string(base ? base : ".") + "/ack-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(ackbench::dir);
  struct statfs fs {};
  // The file system check only prints. A failing statfs does not stop the run.
  if (::statfs(ackbench::dir.c_str(), &fs) == 0)
    std::printf("store in %s, file system type 0x%lx%s\n", ackbench::dir.c_str(), (unsigned long)fs.f_type,
                fs.f_type == 0x01021994 ? " (tmpfs: not a disk figure)" : "");
  auto db = storage::NewKeyValueStorage(ackbench::dir + "/storage.db");
  if (!db) {
    std::fprintf(stderr, "cannot open the store: %s\n", db.error().Text().c_str());
    return 1;
  }
  ackbench::db = *db;
  api::ApiSettings s;
  s.appVersion = "bench";
  s.factoryID = ackbench::ID();
  s.db = ackbench::db;
  // The receipt limit equals kReceipts, the count each pass must acknowledge.
  s.ackReceiptsLimit = ackbench::kReceipts;
  s.ackZReportsLimit = 16;
  // These two flags turn on the two repairs the pass is timed with.
  s.fixIssueWhenReceiptCountMismatch = true;
  s.fixIssueWhenDupReceiptRemainsUnsent = true;
  // NewApi's result is dereferenced without a check.
  ackbench::service = std::move(*api::NewApi(std::move(s)));
  ackbench::rig = new bench::BenchRig();
  ackbench::rig->Start();
  benchmark::RunSpecifiedBenchmarks();
  // Teardown runs in this order: the drive stops, the service and store are released, then the
  // store directory is deleted.
  ackbench::rig->Stop();
  ackbench::service.reset();
  ackbench::db.reset();
  std::filesystem::remove_all(ackbench::dir);
  return 0;
}
