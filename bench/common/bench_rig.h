// The card rig outside a test: one pcscd and one emulated fiscal drive (reader slot 0) for a
// whole benchmark program, started before the benchmarks run and stopped after them.
//
//   varkoll::bench::BenchRig rig;
//   rig.Start();                       // or rig.Start({.version = "0323"})
//   benchmark::RunSpecifiedBenchmarks();
//   rig.Stop();
#pragma once

#include <cstddef>
#include <string>

#include "rig/rig.h"

namespace varkoll::bench {

class BenchRig : public rig::DriveRig {
 public:
  void TestBody() override {}
  // The drive always runs the fiscal applet; options add to that.
  void Start(rig::EmulatorOptions options = {}) {
    SetUp();
    options.extra_args.push_back("--fiscal-applet");
    drive_ = &Insert(0, options);
  }
  void Stop() { TearDown(); }
  rig::Emulator& drive() { return *drive_; }
  // The commands the drive has received so far (since its trace was last cleared).
  size_t Commands() const { return drive_->Commands().size(); }

 private:
  rig::Emulator* drive_ = nullptr;
};

}  // namespace varkoll::bench
