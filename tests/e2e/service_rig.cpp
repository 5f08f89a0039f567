/*
 * Implements the helpers and the fixture that the end-to-end tests share. SetUp gives each test
 * its own directory and takes the factory id from the rig's CPLC. Tests then call Drive, StartAll,
 * and Client or Sync. The wait helpers read the service's store file and its GetInfo answer.
 * TearDown stops the service before the test server.
 */
#include "e2e/service_rig.h"

#include <ctime>
#include <filesystem>

#include "fmt/fmt.h"

namespace varkoll::e2e {

// The format "YYYY-MM-DD HH:MM:SS" is 19 characters, so the 32-byte buffer always holds it.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A string comes back without JSON quotes, null gives "", and any other value gives its dump, so
// the number 7 gives "7".
std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A missing field reads as null and so as "". TerminalID "T" with ReceiptSeq 12 gives "T-12".
std::string ReceiptKey(const Json& result) {
  return Text(result.value("TerminalID", Json())) + "-" + Text(result.value("ReceiptSeq", Json()));
}

std::string CopyKey(const Json& copy) { return ReceiptKey(copy); }

void ServiceRig::SetUp() {
  rig::DriveRig::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  factoryID_ = FactoryIDOf(rig::kCPLC);
}

void ServiceRig::TearDown() {
  if (api_) api_->Stop();
  if (server_) server_->Stop();
  // On failure the directory stays behind so its logs, store and copies can be read; otherwise it
  // is removed and any error is ignored.
  if (HasFailure()) {
    std::fprintf(stderr, "end-to-end files kept in %s\n", dir_.c_str());
  } else if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  rig::DriveRig::TearDown();
}

rig::Emulator& ServiceRig::Drive(int slot, const std::string& version, std::vector<std::string> extra) {
  auto args = SignedDriveArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  rig::EmulatorOptions o;
  o.version = version;
  o.extra_args = args;
  // Only slot 1 gets the second CPLC and terminal id; every other slot emulates the rig's default
  // drive.
  if (slot == 1) {
    o.cplc = kSecondCPLC;
    o.extra_args.insert(o.extra_args.end(), {"--terminal-id", kSecondTerminalID});
  }
  return Insert(slot, o);
}

void ServiceRig::StartAll(ApiConfig c) {
  std::string err;
  pki_ = MakePki(dir_, c.factoryID.empty() ? factoryID_ : c.factoryID, &err);
  ASSERT_EQ(err, "");
  // A server a test has already made, for example on its own port, is kept; only an absent one is
  // made here.
  if (!server_) {
    server_ = std::make_unique<TestServer>(dir_ + "/server");
    ASSERT_EQ(server_->Start(), "");
  }
  if (c.factoryID.empty()) c.factoryID = factoryID_;
  if (c.servers.empty()) c.servers = {server_->address()};
  // The quick-loop settings come first, so a test's own ini text follows them.
  c.ini = kQuickLoops + c.ini;
  api_ = std::make_unique<ApiService>(dir_ + "/service", c, &pki_);
  std::filesystem::create_directories(dir_ + "/service");
  ASSERT_EQ(api_->Start(), "");
}

std::unique_ptr<Register> ServiceRig::Client(std::chrono::seconds timeout) const {
  return std::make_unique<Register>(api_->port(), &pki_, timeout);
}

std::vector<StoreRow> ServiceRig::WaitFiles(const std::string& want, std::chrono::milliseconds limit) {
  std::vector<StoreRow> files;
  long long done = 0;  // files in state want: each one more is progress
  bool ok = WaitProgress(
      [&] {
        files.clear();
        done = 0;
        for (const auto& r : StoreRows(api_->db()))
          if (r.table >= 1 && r.table <= 9) {
            files.push_back(r);
            done += r.state == want;
          }
        // An empty store never counts as done, so the wait cannot pass before the first file is
        // stored.
        return !files.empty() && done == (long long)files.size();
      },
      [&] { return done; }, limit);
  if (!ok) {
    std::string seen;
    for (const auto& f : files) seen += fmt::Sprintf(" %v/%v=%v", f.table, f.id, f.state);
    ADD_FAILURE() << "files not all " << want << ":" << seen;
  }
  return files;
}

Json ServiceRig::ExpectDriveAcknowledged(std::chrono::milliseconds limit) {
  auto reg = Client();
  Json info;
  long long left = -1;  // unacknowledged receipts: each one fewer is progress
  EXPECT_TRUE(WaitProgress(
      [&] {
        info = reg->Call("GetInfo");
        // An answer without ReceiptCount counts as 1, so only an explicit zero ends the wait. Left
        // stays -1 while calls fail.
        if (info.contains("result")) left = (long long)info["result"].value("ReceiptCount", uint64_t(1));
        return left == 0;
      },
      [&] { return left; }, limit))
      << info.dump();
  return info;
}

void ServiceRig::Sync() const {
  // The answer is ignored; callers watch the store or GetInfo for the outcome.
  Register r(api_->port(), &pki_);
  r.Call("ResendUnsent");
}

}  // namespace varkoll::e2e
