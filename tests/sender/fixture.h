// Shared pieces of the sender tests: a real store in a per-test directory behind a
// recording wrapper (which can also fail on demand), the in-test fiscal server and the log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fiscal_server/fiscal_server.h"
#include "sender/sender.h"
#include "storage/storage.h"
#include "support/log_capture.h"

namespace varkoll::sender::testing {

namespace m5 = codec::message::message5;
using namespace std::chrono_literals;

// One state change as the sender asked for it.
struct StateCall {
  std::string op;  // "set", "postpone", "ack"
  storage::FileType type;
  std::string recID;
  std::string state;
  std::string notice;
  bool operator==(const StateCall&) const = default;
};

// Passes every call to the real store, records the state changes and fails the operations
// a test names (the real store cannot be made to fail on one call).
class RecordingDB final : public storage::DB {
 public:
  explicit RecordingDB(std::shared_ptr<storage::DB> real) : real_(std::move(real)) {}

  std::vector<StateCall> calls;
  std::set<storage::FileType> failFetch;
  bool failSetState = false, failPostpone = false, failSaveAck = false;
  static const errors::Error kFailure;  // "disk unplugged"

  void ArchiveFile(std::string_view n, bytes::View h, bytes::View b) override { real_->ArchiveFile(n, h, b); }
  errors::Error Clean() override { return real_->Clean(); }
  tl::expected<std::vector<storage::File>, errors::Error> FetchFiles(storage::FileType t, uint32_t limit) override;
  storage::ArchivedCount GetArchivedFilesCount() override { return real_->GetArchivedFilesCount(); }
  storage::FilesCount GetFilesCountOfState(const storage::StateTest& test,
                                           const std::vector<storage::FileType>& types) override {
    return real_->GetFilesCountOfState(test, types);
  }
  tl::expected<std::vector<storage::File>, errors::Error> ListFiles(const std::vector<storage::FileType>& t) override {
    return real_->ListFiles(t);
  }
  errors::Error NewFile(storage::File& f) override { return real_->NewFile(f); }
  errors::Error PostponeFile(storage::FileType t, std::string_view id, std::string_view notice) override;
  errors::Error SaveAckFileSentRecFile(storage::File& ack) override;
  errors::Error SetFileState(storage::FileType t, std::string_view id, const storage::FileState& s,
                             std::string_view notice) override;
  errors::Error SetRecAckFileStates(storage::FileType t, std::string_view id, const storage::FileState& s,
                                    std::string_view notice) override {
    return real_->SetRecAckFileStates(t, id, s, notice);
  }

 private:
  std::shared_ptr<storage::DB> real_;
};

inline const std::string kTID1 = "UZ000000000001";
inline const std::string kTID2 = "UZ000000000002";
inline const std::string kFactory1 = "00112233445566778899aabbccddeeff0011";
inline const std::string kFactory2 = "ffeeddccbbaa99887766554433221100ffee";

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A sender with the default limits over the given addresses (the fiscal server's when
  // none are given).
  std::shared_ptr<tcpSender> MakeSender(std::vector<std::string> addresses = {},
                                        std::chrono::nanoseconds connectTimeout = 2s);
  // Stores a pending file and gives its record id.
  std::string Add(storage::FileType type, const std::string& tid = kTID1, const std::string& appletVersion = "0300",
                  const std::string& receiptSeq = "", const std::string& recID = "");
  // The stored file (header and body not included).
  storage::File Stored(storage::FileType type, const std::string& recID);
  std::vector<storage::File> All(storage::FileType type);
  std::string StateOf(storage::FileType type, const std::string& recID) { return Stored(type, recID).State.String(); }
  // The full stored file, body included, from a fetch of the acknowledgement table.
  std::optional<storage::File> FetchOne(storage::FileType type, const std::string& recID);

  // The server's connections once n of them are finished.
  std::vector<fiscalserver::Connection> Conns(size_t n) {
    EXPECT_TRUE(server_->WaitConnections(n));
    return server_->Connections();
  }

  std::filesystem::path dir_;
  std::shared_ptr<storage::DB> real_;
  std::shared_ptr<RecordingDB> db_;
  std::unique_ptr<fiscalserver::FiscalServer> server_;
  std::unique_ptr<testsupport::LogCapture> log_;
};

// Whether some entry of the level has exactly this text.
bool Logged(const testsupport::LogCapture& log, const std::string& level, const std::string& msg);
// How many entries of the level have this text.
size_t CountLogged(const testsupport::LogCapture& log, const std::string& level, const std::string& msg);

}  // namespace varkoll::sender::testing
