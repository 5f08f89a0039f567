// scripts/run without its install and build (VARKOLL_BIN names the built executable): the
// TLS directory made on first start, the printed guide whose commands are run as printed,
// the drive found by the listing, plain HTTP only when asked, and the clean stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "e2e/support.h"
#include "rig/rig.h"

namespace varkoll::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The factory id of the rig's default drive: the first 18 bytes of its CPLC data.
std::string RigFactoryID() {
  std::string id = rig::kCPLC.substr(0, 36);
  for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// The guide lines the script printed ("run: " dropped), in order.
std::vector<std::string> Guide(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("run: ", 0) == 0) lines.push_back(l.substr(5));
  return lines;
}

// The printed command that contains what, without its indentation.
std::string Command(const std::vector<std::string>& guide, const std::string& what) {
  for (const auto& l : guide)
    if (l.rfind("  ", 0) == 0 && l.find(what) != std::string::npos) return l.substr(2);
  return {};
}

class RunScript : public rig::DriveRig {
 protected:
  void SetUp() override {
    rig::DriveRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = TempDir("run-script");
    port_ = FreePort();
  }
  // Starts scripts/run and waits until the service listens.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {SourceDir() + "/scripts/run", "-address=127.0.0.1:" + std::to_string(port_)});
    log_ = dir_ + "/run-" + std::to_string(++starts_) + ".out";
    ASSERT_EQ(script_.Start(args, log_, {"VARKOLL_BIN=" + VarkollBin(), "RUN_DIR=" + dir_ + "/run"}), "");
    ASSERT_TRUE(script_.WaitLog("Listening on", 120s)) << script_.Log();
  }
  std::string URL(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/rpc/api";
  }
  // Stops the service by SIGTERM or SIGINT and checks that it ended cleanly.
  void StopCleanly(int sig) {
    size_t from = script_.Log().size();
    script_.Signal(sig);
    auto status = script_.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, 0) << script_.Log();
    std::string tail = script_.Log().substr(from);
    EXPECT_THAT(tail,
                HasSubstr(sig == SIGINT ? "got signal SIGINT, stopping" : "got signal SIGTERM, stopping"));
    EXPECT_THAT(tail, HasSubstr("the store is closed"));
  }

  std::string dir_, log_;
  int port_ = 0;
  int starts_ = 0;
  Child script_;
};

TEST_F(RunScript, ServesHTTPSWithClientCertificatesAndTheFirstDriveFound) {
  Insert(0, {.extra_args = {"--fiscal-applet"}});
  Start({});
  const std::string run = dir_ + "/run";
  auto guide = Guide(script_.Log());
  EXPECT_THAT(guide, ::testing::Contains("fiscal drive: " + RigFactoryID() + " (the first one found)"));
  EXPECT_THAT(guide, ::testing::Contains("made the TLS root in " + run + "/tls"));
  EXPECT_THAT(guide, ::testing::Contains("listening on " + URL("https")));
  EXPECT_THAT(guide, ::testing::Contains("store file: " + run + "/storage.db"));
  EXPECT_TRUE(std::filesystem::exists(run + "/storage.db"));
  for (const char* f : {"root.crt", "root.key", "server.crt", "server.key"})
    EXPECT_TRUE(std::filesystem::exists(run + "/tls/" + f)) << f;

  // The commands as printed: the client certificate (its password typed twice), its PEM
  // form, then the two calls.
  std::string client = Command(guide, "-op=tls-client");
  ASSERT_THAT(client, HasSubstr("-tls-cn=" + RigFactoryID()));
  Ran made = Exec({"sh", "-c", client}, "Pass-word1\nPass-word1\n");
  ASSERT_EQ(made.exit, 0) << made.output;
  ASSERT_TRUE(std::filesystem::exists(run + "/client.pfx")) << made.output;
  std::string pem = Command(guide, "openssl pkcs12");
  ASSERT_FALSE(pem.empty());
  Ran conv = Exec({"sh", "-c", pem + " -passin pass:Pass-word1"});
  ASSERT_EQ(conv.exit, 0) << conv.output;
  Ran ping = Exec({"sh", "-c", Command(guide, "Api.Ping") + " -sS"});
  EXPECT_EQ(ping.exit, 0) << ping.output;
  EXPECT_THAT(ping.output, HasSubstr(": hello\""));
  Ran drives = Exec({"sh", "-c", Command(guide, "Api.ListFiscalDrives") + " -sS"});
  EXPECT_THAT(drives.output, HasSubstr(RigFactoryID()));

  // Without a client certificate the handshake fails; the service goes on.
  Ran bare = Exec({"curl", "-sS", "--cacert", run + "/tls/root.crt", "-H", "Content-Type: application/json",
                   "--data", R"({"jsonrpc":"2.0","method":"Api.Ping","params":{},"id":1})", URL("https")});
  EXPECT_NE(bare.exit, 0) << bare.output;
  EXPECT_THAT(Exec({"sh", "-c", Command(guide, "Api.Ping") + " -sS"}).output, HasSubstr(": hello\""));
  StopCleanly(SIGTERM);

  // The second start keeps the TLS directory: the client certificate still works.
  Start({});
  EXPECT_THAT(ReadFile(log_), Not(HasSubstr("made the TLS root")));
  EXPECT_THAT(Exec({"sh", "-c", Command(guide, "Api.Ping") + " -sS"}).output, HasSubstr(": hello\""));
  StopCleanly(SIGINT);
}

TEST_F(RunScript, PlainHTTPOnlyWhenAskedAndNoDriveStillServes) {
  Start({"--no-tls"});
  auto guide = Guide(script_.Log());
  bool warned = false, noDrive = false;
  for (const auto& l : guide) {
    warned = warned || l.rfind("WARNING: plain HTTP", 0) == 0;
    noDrive = noDrive || l.rfind("no fiscal drive found: set factory_id in [smartcard]", 0) == 0;
  }
  EXPECT_TRUE(warned) << script_.Log();
  EXPECT_TRUE(noDrive) << script_.Log();
  EXPECT_THAT(script_.Log(), HasSubstr("WARNING: TLS is disabled"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/tls/root.crt"));
  EXPECT_THAT(guide, ::testing::Contains("listening on " + URL("http")));
  EXPECT_THAT(Exec({"sh", "-c", Command(guide, "Api.Ping") + " -sS"}).output, HasSubstr(": hello\""));

  {
    Register reg(port_, nullptr);
    struct Case {
      const char* method;
      int code;  // 0: a result
    } cases[] = {{"GetInfo", 65534}, {"ListFiscalDrives", 65534}, {"GetUnsentCount", 0}, {"Status", 0}};
    for (const auto& c : cases) {
      Json r = reg.Call(c.method);
      if (c.code == 0) {
        EXPECT_TRUE(r.contains("result")) << c.method << ": " << r.dump();
      } else {
        ASSERT_TRUE(r.contains("error")) << c.method << ": " << r.dump();
        EXPECT_EQ(r["error"]["code"], c.code) << c.method;
        EXPECT_EQ(r["error"]["message"], "cannot connect card") << c.method;
      }
    }
  }
  StopCleanly(SIGINT);
}

}  // namespace
}  // namespace varkoll::e2e
