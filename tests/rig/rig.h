// The card test rig: a private pcscd with the vpcd virtual-reader driver, and card
// emulators (card_emulator) plugged into its two readers. Tests that need a card derive
// their fixture from DriveRig:
//
//   class TerminalRig : public rig::DriveRig {};
//   TEST_F(TerminalRig, FindsTheDrive) {
//     auto& drive = Insert(0, {.cplc = rig::kCPLC});   // reader "Virtual PCD 00 00"
//     ... the code under test uses PC/SC as usual ...
//     EXPECT_THAT(drive.Trace(), Contains("<< 00A4040000"));
//   }
//
// The first DriveRig of a process moves the process into private mount and network
// namespaces (root only): /run/pcscd becomes a tmpfs of its own, so pcscd's fixed socket never
// meets a system pcscd, and vpcd's listening ports are seen only by this process and its
// children. Every process the rig starts is stopped by its id at the end of the test.
#pragma once

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rig/fiscal_card.h"

namespace varkoll::rig {

// Enters the private namespaces once per process; an error text when that fails.
std::string EnterPrivateNamespaces();

// A child process started by the rig, stopped (SIGTERM, then SIGKILL) and reaped at the end.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }
  // Starts argv[0] (looked up in PATH and /usr/sbin) with its output appended to log_path.
  std::string Start(const std::vector<std::string>& argv, const std::string& log_path);
  void Stop();
  pid_t pid() const { return pid_; }
  bool Running() const;
  void Signal(int sig) const;

 private:
  pid_t pid_ = -1;
};

// pcscd -f -a -d -c <dir>/conf, with one vpcd entry: readers "Virtual PCD 00 00" on port and
// "Virtual PCD 00 01" on port + 1.
class Pcscd {
 public:
  std::string Start(const std::string& dir, int port);
  void Stop() { proc_.Stop(); }
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  // Everything pcscd wrote (with -a, every APDU it passed to the driver).
  std::string Log() const;
  // The exchanges of that log, in order: "<< 80CA9F7F00" for a command, ">> 9F7F...9000" for
  // its answer (hexadecimal, upper case, no blanks).
  std::vector<std::string> Exchanges() const;

 private:
  Process proc_;
  std::string log_;
  int port_ = 0;
};

// What the emulated card is; the defaults make a known fiscal drive with the primary applet.
struct EmulatorOptions {
  std::string atr = kATRPrimary;  // hexadecimal; empty: the reader has no card
  std::string cplc = kCPLC;
  bool cplc_class00 = false;
  std::string cplc_sw = "";  // four hexadecimal digits refusing GET DATA
  bool no_primary = false;
  bool no_sam = false;
  std::string version = "";  // four hexadecimal digits, default 0321
  std::vector<std::string> extra_args = {};
};

class Emulator {
 public:
  std::string Start(const std::string& trace_path, int port, const EmulatorOptions& o);
  void Stop() { proc_.Stop(); }
  pid_t pid() const { return proc_.pid(); }
  void Unplug() const;  // SIGUSR1
  void Replug() const;  // SIGUSR2
  void Release() const;  // SIGHUP: a command held by --hold goes on
  // Waits until the trace holds the line (exactly), e.g. "held".
  bool WaitTrace(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The trace lines so far: "connected", "<< 00A4...", ">> 9000", "unplugged".
  std::vector<std::string> Trace() const;
  // Only the command lines, without "<< ".
  std::vector<std::string> Commands() const;
  void ClearTrace() const;

 private:
  Process proc_;
  std::string trace_;
};

// The program path of the card emulator.
std::string EmulatorPath();

class DriveRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts an emulator in reader slot 0 or 1 and waits until PC/SC shows its card (or, for
  // an emulator without a card, until it is connected and the reader shows empty).
  Emulator& Insert(int slot, const EmulatorOptions& o = {});
  // Waits until the reader of slot shows a usable card (present) or none.
  bool WaitCard(int slot, bool present, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static std::string ReaderName(int slot);
  Pcscd& pcscd() { return pcscd_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  Pcscd pcscd_;
  std::vector<std::unique_ptr<Emulator>> emulators_;
};

using LogCapture = testsupport::LogCapture;

}  // namespace varkoll::rig
