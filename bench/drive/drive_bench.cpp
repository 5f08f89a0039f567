// Drive operations against the emulated fiscal applet through the real pcscd, one terminal
// pass each: the wall time, and the number of commands the drive saw (the stable figure).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "applet/applet0300/applet_v0300.h"
#include "codec/factory_id.h"
#include "common/bench_rig.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "rig/rig.h"
#include "terminal/terminal.h"

namespace varkoll::applet::applet0300 {
namespace {

// Points at main's stack rig. It is valid only while RunSpecifiedBenchmarks runs.
bench::BenchRig* rigInstance = nullptr;

const bytes::Bytes kDigest(32, 0x3C);
// Every sale benchmark sends this same fixed block.
const bytes::Bytes kTotalBlock = hex::Decode("0000001500000000000250000000000187502023070554090807").value();

// The factory ID is taken from the first 18 bytes of the rig's CPLC, so each pass addresses the
// emulated drive.
codec::FactoryID DriveID() {
  return codec::NewFactoryID(bytes::View(hex::Decode(rig::kCPLC).value()).first(18)).value();
}

// Commands are counted as the difference in the drive's trace size around each pass, so the trace
// never needs clearing. Worked example: 40 before and 46 after count 6 for that pass.
void Run(benchmark::State& state, const std::function<errors::Error(Applet&)>& op) {
  size_t commands = 0, passes = 0;
  for (auto _ : state) {
    const size_t before = rigInstance->Commands();
    errors::Error err =
        terminal::Execute(DriveID(), [&](smartcard::Card& card, uint16_t) { return op(*NewApplet(card)); });
    if (err) {
      // Returning on the first error also skips the counter below, so apdus_per_pass is reported
      // only when every pass succeeded.
      state.SkipWithError(err.Text().c_str());
      return;
    }
    commands += rigInstance->Commands() - before;
    ++passes;
  }
  // The guard avoids dividing by zero when no pass ran.
  if (passes) state.counters["apdus_per_pass"] = double(commands) / double(passes);
}

void BM_Info(benchmark::State& state) {
  Run(state, [](Applet& a) {
    auto r = a.GetInfo();
    return r ? errors::Error() : r.error();
  });
}

void BM_OneStepSale(benchmark::State& state) {
  Run(state, [](Applet& a) {
    auto r = a.RegisterSaleReceipt(kDigest, kTotalBlock);
    return r ? errors::Error() : r.error();
  });
}

void BM_ThreeStepSale(benchmark::State& state) {
  Run(state, [](Applet& a) {
    // The three-step call returns a structure, and only its answer decides success.
    auto r = a.RegisterSaleReceipt3Step(kDigest, kTotalBlock);
    return r.answer ? errors::Error() : r.answer.error();
  });
}

void BM_Read16Receipts(benchmark::State& state) {
  Run(state, [](Applet& a) -> errors::Error {
    // Reads receipt numbers 1 through 16. Any failing read ends the pass and skips the benchmark.
    for (uint16_t i = 1; i <= 16; ++i) {
      VK_TRY(a.GetReceipt(i));
    }
    return nullptr;
  });
}

// The passes themselves include the terminal's SELECT, version query and deselect.
BENCHMARK(BM_Info)->Unit(benchmark::kMillisecond);
// The drive stays up across benchmarks, so each sale benchmark adds receipts to the same drive.
BENCHMARK(BM_OneStepSale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeStepSale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read16Receipts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varkoll::applet::applet0300

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The rig lives on main's stack and is stopped before main returns.
  varkoll::bench::BenchRig rig;
  rig.Start();
  varkoll::applet::applet0300::rigInstance = &rig;
  benchmark::RunSpecifiedBenchmarks();
  rig.Stop();
  benchmark::Shutdown();
  return 0;
}
