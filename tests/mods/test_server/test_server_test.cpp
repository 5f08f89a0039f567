// The test-server mode as a child process of the built executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hex/hex.h"
#include "support/local_time.h"
#include "test_receipt_server/drive.h"
#include "test_receipt_server/server_fixture.h"
#include "test_receipt_server/temp_dir.h"

namespace varkoll::test_receipt_server::testing {
namespace {

using ::testing::HasSubstr;

// A free loopback port: bound, read, released.
uint16_t FreePort() {
  auto l = netio::Listener::Listen("127.0.0.1:0");
  return l ? l->Port() : 0;
}

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& logPath) : log_(logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> all = {VARKOLL_BIN, "-config=", "-log=" + logPath, "-log-level=5",
                                      "-mode=test-server"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VARKOLL_BIN, argv.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  // The exit status, or -1 when it still runs after the limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  bool WaitLog(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Log() const { return ReadFile(log_); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

class TestServerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "receipts");
    std::filesystem::create_directories(dir_ / "errors");
    port_ = FreePort();
  }
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-test-server-address=127.0.0.1:" + std::to_string(port_),
                                  "-test-server-receipts-dir=" + dir_ / "receipts",
                                  "-test-server-errors-dir=" + dir_ / "errors"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  bool Listening() {
    return netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(1)).has_value();
  }
  TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(TestServerMode, StartUpFailures) {
  std::ofstream(dir_ / "a-file") << "x";
  std::ofstream(dir_ / "bad.ini") << "[keys]\nserver_private = 00\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"key alg 3", {"-test-fiscal-drive-key-alg=3"}, "illegal key-alg value"},
      {"missing receipts directory", {"-test-server-receipts-dir=" + dir_ / "none"},
       "stat " + dir_ / "none" + ": no such file or directory"},
      {"file as errors directory", {"-test-server-errors-dir=" + dir_ / "a-file"}, dir_ / "a-file" + " is not a directory"},
      {"bad key file", {"-test-server-keys=" + dir_ / "bad.ini"},
       "bad key server_private in key file " + dir_ / "bad.ini" + ", it should be 32 bytes of hexadecimal"},
  };
  for (const auto& c : cases) {
    std::string log = dir_ / ("log-" + std::to_string(&c - cases.data()));
    Child child(Args(c.args), log);
    EXPECT_EQ(child.Wait(), 1) << c.name;
    EXPECT_THAT(child.Log(), HasSubstr(c.text)) << c.name;
    EXPECT_THAT(child.Log(), ::testing::Not(HasSubstr("starting test server"))) << c.name;
    EXPECT_FALSE(Listening()) << c.name;
  }
}

TEST_F(TestServerMode, ServesWithTheBuiltInKeys) {
  Child child(Args(), dir_ / "serve.log");
  ASSERT_TRUE(child.WaitLog("starting test server on 127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(child.Log(), HasSubstr("using the built-in test keys"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Drive drive(0, DefaultKeySet());
  setenv("TZ", "UTC", 1);
  tzset();
  Registered reg = drive.Register(SaleReceipt(testsupport::LocalTime(2026, 3, 4, 9, 5, 7)), true);
  Reply r = Exchange(port_, RequestFrame(NewRequest(drive.TIDText(), {drive.FullReceipt(reg)})));
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.Status(), 0);
  ASSERT_EQ(r.response.AckFiles.size(), 1u);
  EXPECT_EQ(r.response.AckFiles[0].Status, m5::kAckAccepted);
  EXPECT_EQ(drive.AckReceipt(r.response.AckFiles[0].Body), 0x9000);
}

TEST_F(TestServerMode, ServesWithAKeyFile) {
  KeySet keys = P256Keys();
  std::string path = dir_ / "keys.ini";
  std::ofstream(path) << "[keys]\nserver_private = " << hex::Encode(keys.ServerPrivate)
                      << "\nserver_public = " << hex::Encode(keys.ServerPublic)
                      << "\ncard_private = " << hex::Encode(keys.CardPrivate)
                      << "\ncard_public = " << hex::Encode(keys.CardPublic)
                      << "\np256_server_private = " << hex::Encode(keys.P256ServerPrivate)
                      << "\np256_card_public = " << hex::Encode(keys.P256CardPublic)
                      << "\np256_expected_x = " << hex::Encode(keys.P256ExpectedX) << "\n";
  Child child(Args({"-test-server-keys=" + path, "-test-fiscal-drive-key-alg=1"}), dir_ / "serve.log");
  ASSERT_TRUE(child.WaitLog("starting test server on"));
  EXPECT_THAT(child.Log(), ::testing::Not(HasSubstr("using the built-in test keys")));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Drive drive(1, keys);
  Registered reg = drive.Register(SaleReceipt(testsupport::LocalTime(2026, 3, 4, 9, 5, 7)), true);
  Reply r = Exchange(port_, RequestFrame(NewRequest(drive.TIDText(), {drive.FullReceipt(reg)})));
  ASSERT_EQ(r.response.AckFiles.size(), 1u);
  EXPECT_EQ(r.response.AckFiles[0].Status, m5::kAckAccepted);
}

}  // namespace
}  // namespace varkoll::test_receipt_server::testing
