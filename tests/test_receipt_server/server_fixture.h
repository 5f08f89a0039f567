// A test server started in the test (port 0 on 127.0.0.1) and a client that sends frames to
// it and reads the reply, if any.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/message/message.h"
#include "codec/message/message5/message5.h"
#include "netio/netio.h"
#include "support/log_capture.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/registry.h"
#include "test_receipt_server/server.h"
#include "test_receipt_server/temp_dir.h"

namespace varkoll::test_receipt_server::testing {

namespace m5 = codec::message::message5;

// Remembers what the processors hand to the sender.
class RecordingSender final : public Sender {
 public:
  struct Call {
    bool zreport;
    std::string path, json;
  };
  void SendReceipt(const std::string& path, const std::string& json) override { Add({false, path, json}); }
  void SendZReport(const std::string& path, const std::string& json) override { Add({true, path, json}); }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Reply {
  bool replied = false;
  m5::Response response;
  uint8_t Status() const { return response.StatusInfo ? response.StatusInfo->StatusCode : 0xFF; }
};

inline std::string Text(bytes::View b) { return std::string(bytes::AsString(b)); }

// Frames a body as the wire has it: version, tag, TLV length, body, CRC-32C.
bytes::Bytes Frame(uint8_t tag, bytes::View body, uint8_t version = 5);
// A request body (the value of element 8A).
bytes::Bytes RequestBody(const m5::Request& r);
bytes::Bytes RequestFrame(const m5::Request& r);
// A request of the terminal with the local time now and the files.
m5::Request NewRequest(const std::string& tid, std::vector<m5::File> files = {});

// Sends bytes on a fresh connection (closing its sending side when asked) and reads one
// reply frame, or the end of the connection.
Reply Exchange(uint16_t port, bytes::View data, bool closeSend = false);
Reply ReadReply(int fd);

class ServerTest : public ::testing::Test {
 protected:
  struct Options {
    bool replyLocked = false, replyError = false, rejectReceipt = false;
    int32_t alg = 0;
    std::chrono::nanoseconds idle = std::chrono::seconds(30);
    size_t maxConnections = kDefaultMaxConnections;
    std::shared_ptr<Storage> store;  // default: MockStorage of the key set
    KeySet keys = DefaultKeySet();
    std::string receiptsDir;  // default: <temp>/receipts
  };

  ServerTest() : log_(6) {}
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { Stop(); }
  void Start(Options o);
  void Start() { Start(Options{}); }
  void Stop();

  Reply Send(const m5::Request& r) { return Exchange(port_, RequestFrame(r)); }
  // Waits until the log holds text (up to 10 s).
  bool WaitLog(const std::string& text) { return WaitLogFor(text, std::chrono::seconds(10)); }
  bool WaitLogFor(const std::string& text, std::chrono::milliseconds limit);
  // The files under the receipts directory, relative paths.
  std::vector<std::string> ReceiptFiles() const;

  TempDir dir_;
  testsupport::LogCapture log_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<MockStatService> stats_;
  std::string receipts_;
  uint16_t port_ = 0;

 private:
  std::thread serving_;
};

}  // namespace varkoll::test_receipt_server::testing
