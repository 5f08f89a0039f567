// The services the test server reaches through interfaces: the drive registry, the sender
// of accepted data and the statistics service, with the fixed implementations of the
// test-server mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"

namespace varkoll::test_receipt_server {

using codec::TerminalID;
using codec::bcd::BCD8;
using Clock = std::chrono::system_clock;

// The registry state of a locked drive.
inline constexpr int32_t kDriveStateLocked = 5;
inline constexpr uint16_t kRegistryAppletVersion = 0x0321;

struct DrivePublicKey {
  std::string PublicKey;  // X then Y, 128 lower-case hexadecimal digits
  int32_t KeyAlgID = 0;
  int32_t State = 0;
  std::string ServerKeyID;
  uint16_t AppletVersion = 0;
  bool FromCache = false;
};

struct DriveRegistryState {
  int32_t State = 0;
  std::string Text;
  BCD8 LastReceiptSeq;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual errors::Error AddActivationRequest(const std::string&, const std::string&, const std::string&,
                                             const std::string&) = 0;
  virtual errors::Error AddFiscalDrive(const TerminalID&, const std::string&, const BCD8&) = 0;
  virtual errors::Error AddImportRequest(const std::string&, const std::string&, const std::string&) = 0;
  virtual tl::expected<TerminalID, errors::Error> FindImportedTeminalID(const std::string&) = 0;
  virtual tl::expected<DrivePublicKey, errors::Error> GetFiscalDrivePublicKey(const TerminalID&) = 0;
  virtual tl::expected<DriveRegistryState, errors::Error> GetFiscalDriveRegistryState(const TerminalID&) = 0;
  virtual tl::expected<std::vector<std::string>, errors::Error> ListSuspendedServerKeys() = 0;
  virtual errors::Error LockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                             const std::string&) = 0;
  virtual errors::Error LogActivationComplete(const std::string&, const std::string&, const std::string&) = 0;
  virtual errors::Error SetFiscalDrive(const TerminalID&, const std::string&, const BCD8&) = 0;
  virtual errors::Error SetFiscalDrivePublicKey(const TerminalID&, const std::string&, const std::string&) = 0;
  virtual errors::Error UnlockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                               const std::string&) = 0;
};

class Cacher {
 public:
  virtual ~Cacher() = default;
  struct Entry {
    std::map<std::string, std::string> values;
    bool found = false;
  };
  virtual tl::expected<Entry, errors::Error> Get(const std::string& terminalID) = 0;
  virtual errors::Error Set(const std::string& terminalID, const std::map<std::string, std::string>& values,
                            Clock::time_point until) = 0;
};

// Finds nothing and stores nothing.
class MockCacher final : public Cacher {
 public:
  tl::expected<Entry, errors::Error> Get(const std::string&) override { return Entry{}; }
  errors::Error Set(const std::string&, const std::map<std::string, std::string>&, Clock::time_point) override {
    return nullptr;
  }
};

// Every terminal gets the same entry: the configured card key of the key algorithm, state 1,
// key id "0000", applet version 0x0321.
class MockStorage final : public Storage {
 public:
  // nationalCardKey: X then Y of algorithm 0; p256CardKey: that of algorithms 1 and 2.
  MockStorage(int32_t keyAlgID, bytes::Bytes nationalCardKey, bytes::Bytes p256CardKey);
  errors::Error AddActivationRequest(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override {
    return nullptr;
  }
  errors::Error AddFiscalDrive(const TerminalID&, const std::string&, const BCD8&) override { return nullptr; }
  errors::Error AddImportRequest(const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  tl::expected<TerminalID, errors::Error> FindImportedTeminalID(const std::string&) override;
  tl::expected<DrivePublicKey, errors::Error> GetFiscalDrivePublicKey(const TerminalID&) override;
  tl::expected<DriveRegistryState, errors::Error> GetFiscalDriveRegistryState(const TerminalID&) override {
    return DriveRegistryState{1, "0000", BCD8()};
  }
  tl::expected<std::vector<std::string>, errors::Error> ListSuspendedServerKeys() override {
    return std::vector<std::string>{};
  }
  errors::Error LockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                     const std::string&) override {
    return nullptr;
  }
  errors::Error LogActivationComplete(const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  errors::Error SetFiscalDrive(const TerminalID&, const std::string&, const BCD8&) override { return nullptr; }
  errors::Error SetFiscalDrivePublicKey(const TerminalID&, const std::string&, const std::string&) override {
    return nullptr;
  }
  errors::Error UnlockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                       const std::string&) override {
    return nullptr;
  }

 private:
  bool useCache = false;
  std::chrono::seconds cacheTTL{60};
  MockCacher cacher;
  int32_t keyAlgID;
  std::string nationalCardKey_, p256CardKey_;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual void SendReceipt(const std::string& path, const std::string& json) = 0;
  virtual void SendZReport(const std::string& path, const std::string& json) = 0;
};

class MockSender final : public Sender {
 public:
  void SendReceipt(const std::string&, const std::string&) override {}
  void SendZReport(const std::string&, const std::string&) override {}
};

class StatService {
 public:
  virtual ~StatService() = default;
  virtual void Increment(const std::string&, const std::string&) = 0;
  virtual void IncrementError(const std::string&, const std::string&, const errors::Error&) = 0;
  virtual void IncrementIP(const std::string&, const std::string&) = 0;
  virtual void IncrementIPError(const std::string&, const std::string&, const errors::Error&) = 0;
  // Files the report and gives its error id.
  virtual std::string LogTrace(const std::string& key, const std::string& report) = 0;
  virtual void MinMaxIncrement(const std::string&, const std::string&, uint64_t) = 0;
  virtual void MinMaxIncrementIP(const std::string&, const std::string&, uint64_t) = 0;
  virtual void SetDuration(const std::string&, const std::string&, std::chrono::nanoseconds) = 0;
  virtual void SetMaxValue(const std::string&, const std::string&, uint64_t) = 0;
  virtual void SetMinValue(const std::string&, const std::string&, uint64_t) = 0;
};

// Counts nothing; writes each error report under the errors directory
// (<dir>/YYYY/MM/DD/hh/mm/<id>-error.txt) on one writer thread. Reports whose ids coincide
// (one key within one millisecond) are appended to the same file, each whole.
class MockStatService final : public StatService {
 public:
  static constexpr size_t kQueueLimit = 1024;
  explicit MockStatService(std::string errorsDir, std::function<Clock::time_point()> clock = Clock::now);
  // Writes what is queued, then stops the writer.
  ~MockStatService() override;
  MockStatService(const MockStatService&) = delete;
  MockStatService& operator=(const MockStatService&) = delete;

  void Increment(const std::string&, const std::string&) override {}
  void IncrementError(const std::string&, const std::string&, const errors::Error&) override {}
  void IncrementIP(const std::string&, const std::string&) override {}
  void IncrementIPError(const std::string&, const std::string&, const errors::Error&) override {}
  // Returns at once; waits only while kQueueLimit reports are queued.
  std::string LogTrace(const std::string& key, const std::string& report) override;
  void MinMaxIncrement(const std::string&, const std::string&, uint64_t) override {}
  void MinMaxIncrementIP(const std::string&, const std::string&, uint64_t) override {}
  void SetDuration(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
  void SetMaxValue(const std::string&, const std::string&, uint64_t) override {}
  void SetMinValue(const std::string&, const std::string&, uint64_t) override {}

  // Blocks until every report queued so far is written (for tests).
  void Flush();

 private:
  struct Report {
    Clock::time_point time;
    std::string id;
    std::string text;
  };
  void Run();
  void Write(const Report& r) const;

  std::string errorsDir;
  std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Report> queue_;
  size_t writing_ = 0;
  bool stop_ = false;
  std::thread writer_;
};

// The report of a failed file: the error (its full form for a chain), the data's size and
// its hexadecimal; filed through LogTrace, whose id is returned.
std::string MakeErrId(StatService& stats, const errors::Error& err, const std::string& key, bytes::View data);

// The error id: 14 digits of local time, "." milliseconds (3 digits), "-" key.
std::string ErrorID(Clock::time_point t, const std::string& key);

}  // namespace varkoll::test_receipt_server
