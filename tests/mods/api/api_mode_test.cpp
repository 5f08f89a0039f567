// The API mode through the executable: start-up log and its failures, plain HTTP and HTTPS
// with client certificates from the TLS manager, the machine serial, and the loops' lines
// with the real store and sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/harness.h"
#include "rig/rig.h"
#include "support/log_capture.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::apitest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed as -factory-id wherever a start must get past the factory id check, and used as the
// client certificate's name in the HTTPS test.
const char kFactoryID[] = "479050324790503200001122334455667788";

// A free loopback port: bound, read back, released.
int FreePort() {
  // The dispatcher has no handlers since only the port number is wanted; the listener is dropped
  // on return, so the port is released again, and 0 comes back when listening fails.
  api::Dispatcher d;
  auto s = api::Listen(HTTP(false), d);
  return s ? (*s)->Port() : 0;
}

struct Entry {
  std::string level, msg;
};

// Lines without a level field, such as raw output, are skipped; a line with a level but no msg
// gets an empty message.
std::vector<Entry> Entries(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto level = testsupport::Field(line, "level");
    auto msg = testsupport::Field(line, "msg");
    if (level) out.push_back({*level, msg.value_or("")});
  }
  return out;
}

class APIMode : public ::testing::Test {
 protected:
  // Each test gets a fresh directory with an empty config file, so the settings come only from the
  // flags built by Args.
  void SetUp() override {
    dir_ = TempDir();
    WriteFile(dir_ + "/config.ini", "");
    port_ = FreePort();
  }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    // The store, the listen address and the TLS directory all point inside the test directory;
    // flags from more are appended after these, and the start-up cases repeat -db and -address
    // there and expect the later value to take effect.
    std::vector<std::string> a = {VARKOLL_BIN,
                                  "-config=" + dir_ + "/config.ini",
                                  "-log=-",
                                  "-mode=api",
                                  "-db=" + dir_ + "/storage.db",
                                  "-address=127.0.0.1:" + std::to_string(port_),
                                  "-tls-dir=" + dir_ + "/tls"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Starts the service and waits for a log line that contains want.
  bool StartAndWait(const std::vector<std::string>& more, const std::string& want) {
    log_ = dir_ + "/service.log";
    std::string err = proc_.Start(Args(more), log_);
    if (!err.empty()) {
      ADD_FAILURE() << err;
      return false;
    }
    return WaitLine(want);
  }
  // Polls the log every 10 ms for up to 30 s and stops early once the process has exited, since no
  // new line can come; on failure the whole log is reported.
  bool WaitLine(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Reading the log before checking the process means a line written just before exit is still
      // found.
      if (ReadFile(log_).find(want) != std::string::npos) return true;
      if (!proc_.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no line with " << want << " in\n" << ReadFile(log_);
    return false;
  }
  std::string URL(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/rpc/api";
  }

  std::string dir_, log_;
  int port_ = 0;
  rig::Process proc_;
};

TEST_F(APIMode, PlainHTTPStartsInOrderAndServes) {
  // With TLS disabled no key files are needed, so the service can start from an empty TLS
  // directory.
  ASSERT_TRUE(
      StartAndWait({"-no-tls", "-factory-id=" + std::string(kFactoryID)}, "WARNING: TLS is disabled"));
  CurlResult r =
      Curl(URL(false), PostJSON(R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"hi"},"id":1})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(": hi"));
  // Stopping first means the log no longer grows while it is parsed.
  proc_.Stop();
  std::vector<std::string> infos, warnings;
  for (const auto& e : Entries(ReadFile(log_))) {
    if (e.level == "info") infos.push_back(e.msg);
    if (e.level == "warning") warnings.push_back(e.msg);
  }
  ASSERT_GE(infos.size(), 4u);
  // Only the first two info lines have a fixed place; the other start-up lines are checked by
  // containment, in any order.
  EXPECT_THAT(infos[0], StartsWith("Version: "));
  EXPECT_THAT(infos[1], StartsWith("Commit: "));
  EXPECT_THAT(infos, Contains("Registered server addresses: "));
  EXPECT_THAT(infos, Contains("Listening on 127.0.0.1:" + std::to_string(port_)));
  // The TLS warning must be logged exactly three times in a plain-HTTP run.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "WARNING: TLS is disabled"), 3);
}

TEST_F(APIMode, SerialIsTheKeyedDigestOfTheMachineIdentity) {
  ASSERT_TRUE(StartAndWait({"-no-tls", "-factory-id=" + std::string(kFactoryID)}, "Listening on"));
  proc_.Stop();
  std::ifstream f("/etc/machine-id");
  std::string id;
  std::vector<Entry> entries = Entries(ReadFile(log_));
  // Without a readable machine id the service must log the serial failure instead of an SN line.
  if (!f || !std::getline(f, id)) {
    bool warned = false;
    for (const auto& e : entries) warned = warned || e.msg.rfind("failed to get serial number: ", 0) == 0;
    EXPECT_TRUE(warned);
    return;
  }
  ProgramResult dgst =
      RunProgram({"sh", "-c", "printf %s Varkoll | openssl dgst -sha256 -hmac \"$0\" -r", id});
  ASSERT_EQ(dgst.exit, 0) << dgst.output;
  std::string want = "SN: " + dgst.output.substr(0, 64);
  bool found = false;
  for (const auto& e : entries) found = found || e.msg == want;
  EXPECT_TRUE(found) << want << "\n" << ReadFile(log_);
}

TEST_F(APIMode, StartUpFailuresAreFatal) {
  // 99999 is beyond the 16-bit port range, so listening must fail; the missing-folder case gives
  // no factory id, so it only sees the db message if the store is opened before the factory id is
  // checked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {"no factory id", {"-no-tls"}, "bad factory id: "},
      {"bad factory id", {"-no-tls", "-factory-id=xyz"}, "bad factory id: "},
      {"store in a missing folder", {"-no-tls", "-db=/nonexistent/dir/s.db"}, "failed to open db: "},
      {"listen address",
       {"-no-tls", "-factory-id=" + std::string(kFactoryID), "-address=127.0.0.1:99999"},
       "failed to listen network: "},
      {"empty TLS directory", {"-factory-id=" + std::string(kFactoryID)}, "failed to get server keypair: "},
  };
  // Each case runs the executable to its end; it must exit with 1 and log a fatal entry whose
  // message starts with the expected text.
  for (const auto& c : cases) {
    ProgramResult r = RunProgram(Args(c.args));
    EXPECT_EQ(r.exit, 1) << c.name << "\n" << r.output;
    bool found = false;
    for (const auto& e : Entries(r.output))
      found = found || (e.level == "fatal" && e.msg.rfind(c.fatal, 0) == 0);
    EXPECT_TRUE(found) << c.name << "\n" << r.output;
  }
}

TEST_F(APIMode, HTTPSWithAClientCertificateFromTheTLSManager) {
  // The manager writes its root and server pairs into the same directory the service reads through
  // -tls-dir.
  auto m = tlsmanager::NewTLSManager(dir_ + "/tls");
  ASSERT_TRUE(m.has_value());
  auto root = (*m)->GenerateTlsRoot("Root", "Test", 1);
  ASSERT_TRUE(root.has_value());
  ASSERT_FALSE((*m)->SaveRootCertKey(root->cert, root->key));
  auto rk = (*m)->LoadRootCertKey();
  ASSERT_TRUE(rk.has_value());
  auto server =
      (*m)->GenerateTlsServer(rk->cert.get(), rk->key.get(), "server", "Test", 1, {}, {"127.0.0.1"});
  ASSERT_TRUE(server.has_value());
  ASSERT_FALSE((*m)->SaveServerCertKey(server->cert, server->key));
  // The client certificate carries kFactoryID and comes packed as PKCS#12 under the password
  // secret; curl is given PEM, so openssl converts it, -legacy allowing the older PKCS#12
  // algorithms.
  auto pfx = (*m)->GenerateTlsClient(rk->cert.get(), rk->key.get(), kFactoryID, "Test", 1, "secret");
  ASSERT_TRUE(pfx.has_value());
  WriteFile(dir_ + "/client.pfx", std::string(pfx->begin(), pfx->end()));
  ProgramResult pem = RunProgram({"openssl", "pkcs12", "-legacy", "-in", dir_ + "/client.pfx", "-passin",
                                  "pass:secret", "-nodes", "-out", dir_ + "/client.pem"});
  ASSERT_EQ(pem.exit, 0) << pem.output;

  ASSERT_TRUE(StartAndWait({"-factory-id=" + std::string(kFactoryID)}, "Listening on"));
  std::vector<std::string> o = {"--cacert", dir_ + "/tls/root.crt", "--cert", dir_ + "/client.pem"};
  auto post = PostJSON(R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"tls"},"id":1})");
  o.insert(o.end(), post.begin(), post.end());
  // Listening comes before the TLS files are read: wait for the first answer.
  CurlResult r;
  // Up to 100 tries, stopping at the first 200 or once the service has exited.
  for (int i = 0; i < 100 && r.status != 200 && proc_.Running(); ++i) r = Curl(URL(true), o);
  EXPECT_EQ(r.status, 200) << ReadFile(log_);
  EXPECT_THAT(r.body, HasSubstr(": tls"));
  // Without a client certificate the handshake fails and the service goes on.
  CurlResult none = Curl(URL(true), {"--cacert", dir_ + "/tls/root.crt"});
  // Status 0 means curl got no HTTP answer at all; the next request shows the service still serves
  // after the failed handshake.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(Curl(URL(true), o).status, 200);
}

TEST_F(APIMode, LoopsRunWithTheRealStoreAndSender) {
  // A fiscal server address nobody listens on: the cycle fails and the loop goes on.
  WriteFile(dir_ + "/config.ini", "[server]\naddress.0 = 127.0.0.1:" + std::to_string(FreePort()) +
                                      "\n[sender]\nsync_interval = 0\n[storage]\nclean_interval = 0\n");
  ASSERT_TRUE(StartAndWait({"-no-tls", "-factory-id=" + std::string(kFactoryID), "-log-level=6"},
                           "sync files with server ended, next sync after 0s"));
  ASSERT_TRUE(WaitLine("clean db time come"));
  ASSERT_TRUE(WaitLine("sync time come"));
  proc_.Stop();
  std::string text = ReadFile(log_);
  // The expected texts must match the service's log exactly as written, spelling included.
  for (const std::string line : {"sync files with server started", "set sync time interval 0s due too unlock",
                                 "sync time come", "clean db started", "clean db time come"})
    EXPECT_THAT(text, HasSubstr(line));
  // The registered server list prints index 0 padded on the left; the port is not fixed since it
  // came from FreePort.
  EXPECT_THAT(text, HasSubstr("     0: 127.0.0.1:"));
}

}  // namespace
}  // namespace varkoll::apitest
