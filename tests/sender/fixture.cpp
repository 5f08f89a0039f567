/*
 * Test fixture for the sender. RecordingDB forwards storage calls to a real key-value store and
 * appends each state-changing call (postpone, ack, set) to `calls` before it checks its fail
 * flags, so a test sees the attempt even when it is made to fail with kFailure. SenderTest::SetUp
 * builds a fresh per-test directory, opens the store, wraps it, starts the fiscal server and
 * captures logs from debug level; TearDown stops and releases them. Add, All, Stored and FetchOne
 * work on `real_` directly, so test setup and checks leave no entries in `calls`. Logged and
 * CountLogged match exact log texts at one level.
 */
#include "fixture.h"

#include <unistd.h>

#include <algorithm>

#include "logger/logger.h"

namespace varkoll::sender::testing {

const errors::Error RecordingDB::kFailure = errors::New("disk unplugged");

tl::expected<std::vector<storage::File>, errors::Error> RecordingDB::FetchFiles(storage::FileType t, uint32_t limit) {
  // Fetch failures are chosen per table and, unlike state changes, are not recorded.
  if (failFetch.count(t)) return tl::unexpected(errors::Wrapf(kFailure, "failed to read table %v", t.String()));
  return real_->FetchFiles(t, limit);
}

errors::Error RecordingDB::PostponeFile(storage::FileType t, std::string_view id, std::string_view notice) {
  // Recorded before the fail check, so a failed postpone still shows up in `calls`.
  calls.push_back({"postpone", t, std::string(id), "", std::string(notice)});
  if (failPostpone) return kFailure;
  return real_->PostponeFile(t, id, notice);
}

errors::Error RecordingDB::SaveAckFileSentRecFile(storage::File& ack) {
  // An ack entry carries no state and no notice, only the table and record id taken from the file
  // passed in.
  calls.push_back({"ack", ack.Type, ack.RecID, "", ""});
  if (failSaveAck) return kFailure;
  return real_->SaveAckFileSentRecFile(ack);
}

errors::Error RecordingDB::SetFileState(storage::FileType t, std::string_view id, const storage::FileState& s,
                                        std::string_view notice) {
  calls.push_back({"set", t, std::string(id), s.String(), std::string(notice)});
  if (failSetState) return kFailure;
  return real_->SetFileState(t, id, s, notice);
}

void SenderTest::SetUp() {
  // Fixing TZ and calling tzset makes local-time formatting in this process the same on every
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized test names contain '/', which would otherwise turn into nested directories.
  std::replace(name.begin(), name.end(), '/', '_');
  // The pid and test name keep parallel runs apart, e.g. "varkoll-sender-1234-Suite.Case_0" for
  // test "Case/0" of suite "Suite".
  dir_ = std::filesystem::temp_directory_path() / ("varkoll-sender-" + std::to_string(::getpid()) + "-" + name);
  // Clears anything left under the same path, so each test starts with an empty store.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto db = storage::NewKeyValueStorage((dir_ / "storage.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  real_ = *db;
  db_ = std::make_shared<RecordingDB>(real_);
  server_ = fiscalserver::FiscalServer::Start();
  ASSERT_TRUE(server_);
  log_ = std::make_unique<testsupport::LogCapture>(logger::kDebug);
}

void SenderTest::TearDown() {
  // server_ can be null when SetUp stopped at an earlier assertion.
  if (server_) server_->Stop();
  log_.reset();
  db_.reset();
  real_.reset();
  // The error_code overload keeps a failing removal from throwing out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<tcpSender> SenderTest::MakeSender(std::vector<std::string> addresses,
                                                 std::chrono::nanoseconds connectTimeout) {
  if (addresses.empty()) addresses = {server_->Address()};
  // The sender gets `db_`, so every state change it makes goes through the recorder.
  auto s = NewTCPSender(addresses, connectTimeout, db_, 32, 16, 13, "MACHINE-7", std::nullopt);
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

std::string SenderTest::Add(storage::FileType type, const std::string& tid, const std::string& appletVersion,
                            const std::string& receiptSeq, const std::string& recID) {
  storage::File f;
  f.RecID = recID;
  f.Type = type;
  f.Version = 10;
  // kTID2 gets the second factory id, and any other terminal gets the first.
  f.FactoryID = tid == kTID2 ? kFactory2 : kFactory1;
  f.TerminalID = tid;
  f.AppletVersion = appletVersion;
  f.ReceiptSeq = receiptSeq;
  f.CreateTime = "2024-03-05 14:07:09";
  // The second header byte is the table type, so headers differ between tables.
  f.Header = {0xAA, static_cast<uint8_t>(type)};
  f.Body = {0xBB, 0xCC};
  f.CryptoParamSet = 2;
  // Written through `real_`, so adding a file records nothing; RecID is read afterwards because
  // NewFile takes f by reference.
  auto err = real_->NewFile(f);
  EXPECT_FALSE(err) << err.Text();
  return f.RecID;
}

std::vector<storage::File> SenderTest::All(storage::FileType type) {
  auto files = real_->ListFiles({type});
  EXPECT_TRUE(files) << files.error().Text();
  // On a failed listing the test gets a non-fatal failure and an empty vector.
  return files ? *files : std::vector<storage::File>{};
}

storage::File SenderTest::Stored(storage::FileType type, const std::string& recID) {
  for (auto& f : All(type)) {
    if (f.RecID == recID) return f;
  }
  // A missing record fails the test without aborting it and yields a default File.
  ADD_FAILURE() << "no record " << recID << " in table " << type.String();
  return {};
}

std::optional<storage::File> SenderTest::FetchOne(storage::FileType type, const std::string& recID) {
  // Only the first 64 fetched records are searched, and a failed fetch gives nullopt without
  // failing the test.
  auto files = real_->FetchFiles(type, 64);
  if (!files) return std::nullopt;
  for (auto& f : *files) {
    if (f.RecID == recID) return f;
  }
  return std::nullopt;
}

bool Logged(const testsupport::LogCapture& log, const std::string& level, const std::string& msg) {
  return CountLogged(log, level, msg) > 0;
}

size_t CountLogged(const testsupport::LogCapture& log, const std::string& level, const std::string& msg) {
  auto m = log.Messages(level);
  // Counts only entries whose text equals msg exactly.
  return static_cast<size_t>(std::count(m.begin(), m.end(), msg));
}

}  // namespace varkoll::sender::testing
