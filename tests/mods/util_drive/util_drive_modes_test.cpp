// The drive list and remote-terminal modes against emulated drives and a stand-in registry.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "hex/hex.h"
#include "logger/logger.h"
#include "mods/util_list.h"
#include "mods/util_remote_terminal.h"
#include "rig/rig.h"
#include "sc_registry_client/support/registry.h"
#include "support/national_pki.h"
#include "terminal/terminal.h"
#include "tlsmanager/akey.h"

namespace varkoll::mods {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using varkoll::testing::RegistrySession;
using varkoll::testing::RegistryStandIn;

// Every setting a module reads comes from the map given at construction. GetString answers a name
// that is not in the map with an empty string. Every other getter returns a fixed false, zero or
// empty value, and Parse reports no error, so a module under test sees only the string settings
// the test lists.
class MapParams : public module::Params {
 public:
  explicit MapParams(std::map<std::string, std::string> v) : v_(std::move(v)) {}
  bool GetBool(std::string_view) override { return false; }
  int32_t GetInt(std::string_view) override { return 0; }
  std::string GetString(std::string_view name) override {
    auto it = v_.find(std::string(name));
    // An absent name reads as an empty string, which is how MissingSettingsAreWarnings leaves out
    // the address or the key path.
    return it == v_.end() ? "" : it->second;
  }
  std::vector<std::string> GetStrings(std::string_view, int, int) override { return {}; }
  uint32_t GetUInt(std::string_view) override { return 0; }
  errors::Error Parse(std::string_view) override { return nullptr; }

 private:
  std::map<std::string, std::string> v_;
};

// The log of one test, in a file of its own.
class LogFile {
 public:
  // mkstemp rewrites the XXXXXX in the array in place, so path_ is copied from it only after the
  // call.
  LogFile() {
    char name[] = "/tmp/varkoll-log-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // The previous output is kept so the destructor can restore it. The trace level lets lines
    // such as "client: handshake: true" reach the file.
    old_ = logger::GetOutput();
    logger::SetOutput(fd_);
    logger::SetLevel(logger::kTrace);
  }
  ~LogFile() {
    // The logger is pointed back at its old output before this descriptor is closed and the file
    // unlinked, so later tests never write to the closed descriptor.
    logger::SetOutput(old_);
    close(fd_);
    unlink(path_.c_str());
  }
  // The whole file is reread on each call, so the text holds every line logged since construction,
  // including lines from earlier cases of the same test.
  std::string Text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  int fd_, old_;
  std::string path_;
};

// A second drive with a factory id of its own.
const std::string kCPLC2 =
    "1122334455667788990011223344556677889900aabb4790503247905032000011223344556677880000";

// Counting resumes one character past each match, so overlapping matches count: Count("aaaa",
// "aaa") is 2 and Count("abab", "ab") is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// --- the password and the folder of the key path ---

TEST(AccessKeyPath, PasswordIsTheLastElement) {
  // Trailing slashes are dropped before the last element is taken, and a backslash is not a
  // separator. "/s3cret" keeps "/" as its folder, and a bare name has an empty folder.
  struct Case {
    std::string path, password, folder;
  } cases[] = {
      {"/media/usb/s3cret", "s3cret", "/media/usb"},
      {"/media/usb/s3cret//", "s3cret", "/media/usb"},
      {"s3cret", "s3cret", ""},
      {"keys\\s3cret", "keys\\s3cret", ""},
      {"/s3cret", "s3cret", "/"},
      {"a/b/", "b", "a"},
  };
  for (auto& c : cases) {
    // The path is streamed with each expectation so a failure names its case.
    EXPECT_EQ(AccessKeyPassword(c.path), c.password) << c.path;
    EXPECT_EQ(AccessKeyFolder(c.path), c.folder) << c.path;
  }
}

// --- the remote terminal before any card is touched ---

class RemoteTerminalSetup : public ::testing::Test {
 protected:
  // One set of test certificates serves every test in the suite and is deleted after the last one.
  static void SetUpTestSuite() { pki_ = new varkoll::testing::TestPKI(); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    // Each test gets its own folder from mkdtemp, and TearDown removes it with rm -rf.
    char d[] = "/tmp/varkoll-fkey-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir_ = d;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Seals the test's client credentials as an access key whose file name is the password.
  std::string WriteKey(const std::string& password, const std::string& clientKey = "") {
    auto b = [](const std::string& s) { return bytes::FromString(s); };
    // The root and client certificates are sealed with either the test's client key or a key
    // passed in. Passing the server key yields a key file whose certificate and private key do not
    // match.
    auto sealed = tlsmanager::AKeyEncypt(password, b(pki_->root.cert), b(pki_->client.cert),
                                         b(clientKey.empty() ? pki_->client.key : clientKey));
    EXPECT_TRUE(sealed);
    // The file is named by the password, since the password is read from the last element of the
    // key path.
    std::string path = dir_ + "/" + password;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), long(sealed->size()));
    return path;
  }

  module::RunResult Run(const std::string& addr, const std::string& key) {
    // The module is built, initialised with util mode, the remote-terminal op and the given
    // address and key path, then run once.
    MapParams p(
        {{"mode", "util"}, {"op", "remote-terminal"}, {"registry-addr", addr}, {"registry-key", key}});
    UtilRemoteTerminalModule m;
    m.Init(p);
    return m.Run();
  }

  static varkoll::testing::TestPKI* pki_;
  std::string dir_;
};
varkoll::testing::TestPKI* RemoteTerminalSetup::pki_ = nullptr;

TEST_F(RemoteTerminalSetup, ClaimsOnlyItsOwnOperation) {
  // Each pair differs from util/remote-terminal in mode, in op, or in the case of one letter. The
  // module must leave the run unclaimed, with handled, exit and err all false, even though address
  // and key are set.
  for (auto [mode, op] :
       {std::pair{"util", "list"}, {"api", "remote-terminal"}, {"util", "Remote-terminal"}}) {
    MapParams p({{"mode", mode}, {"op", op}, {"registry-addr", "127.0.0.1:1"}, {"registry-key", "x"}});
    UtilRemoteTerminalModule m;
    m.Init(p);
    auto r = m.Run();
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.exit);
    EXPECT_FALSE(r.err);
  }
}

TEST_F(RemoteTerminalSetup, MissingSettingsAreWarnings) {
  LogFile log;
  // An empty address or an empty key path ends the run as handled with exit and no error, and only
  // the log carries the reason.
  for (auto [addr, key, want] : {std::tuple{"", "k", "remote registry address required"},
                                 {"127.0.0.1:1", "", "remote registry flash key file path required"}}) {
    auto r = Run(addr, key);
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(r.exit);
    EXPECT_FALSE(r.err);
    EXPECT_THAT(log.Text(), HasSubstr(want));
  }
}

TEST_F(RemoteTerminalSetup, KeyFailuresAreFatalAndNeverShowThePassword) {
  LogFile log;
  // The logger writes to standard error because EXPECT_EXIT matches its pattern against the
  // standard error of the child that dies.
  logger::SetOutput(2);
  std::string missing = dir_ + "/n0t-sh0wn";
  EXPECT_EXIT(Run("127.0.0.1:1", missing), ::testing::ExitedWithCode(1),
              "failed to read fkey file: open " + dir_ + ": no such file or directory");
  EXPECT_EXIT(Run("127.0.0.1:1", missing), ::testing::ExitedWithCode(1), Not(HasSubstr("n0t-sh0wn")));

  std::string key = WriteKey("right");
  std::string wrong = dir_ + "/wrong";
  // A hard link gives the same sealed bytes under another name, so they are opened with the
  // password "wrong" and fail as bad data.
  ASSERT_EQ(link(key.c_str(), wrong.c_str()), 0);
  EXPECT_EXIT(Run("127.0.0.1:1", wrong), ::testing::ExitedWithCode(1), "failed to open fkey file: bad data");

  // The server's private key is sealed beside the client certificate, so the key file opens but
  // the TLS pair is rejected.
  std::string badPair = WriteKey("pair", pki_->server.key);
  EXPECT_EXIT(Run("127.0.0.1:1", badPair), ::testing::ExitedWithCode(1),
              "failed to make tls certificate: tls: private key does not match public key");
}

// --- both modes against emulated drives ---

class DriveModes : public rig::DriveRig {
 protected:
  static void SetUpTestSuite() { pki_ = new varkoll::testing::TestPKI(); }
  static void TearDownTestSuite() { delete pki_; }

  std::string List(module::RunResult* result) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream gathers the module's output in memory. buf and len are valid only after
    // fclose, which is why the text is built after it, and the buffer must be freed.
    std::FILE* out = open_memstream(&buf, &len);
    MapParams p({{"mode", "util"}, {"op", "list"}});
    UtilListModule m(out);
    m.Init(p);
    *result = m.Run();
    std::fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }

  // An access key whose trust anchor is rootPEM (the test root by default).
  std::string WriteKey(const std::string& password, const std::string& rootPEM = "") {
    // The key file goes into the rig's folder under the password as its name.
    std::string path = dir() + "/" + password;
    auto b = [](const std::string& s) { return bytes::FromString(s); };
    // An empty rootPEM selects the test root; EndToEndWithANationalRoot passes a national root
    // instead.
    auto sealed = tlsmanager::AKeyEncypt(password, b(rootPEM.empty() ? pki_->root.cert : rootPEM),
                                         b(pki_->client.cert), b(pki_->client.key));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), long(sealed->size()));
    return path;
  }

  module::RunResult Remote(const std::string& addr) {
    // A fresh key file named "pw" is written on each call, and the module runs once against addr.
    MapParams p({{"mode", "util"},
                 {"op", "remote-terminal"},
                 {"registry-addr", addr},
                 {"registry-key", WriteKey("pw")}});
    UtilRemoteTerminalModule m;
    m.Init(p);
    return m.Run();
  }

  static varkoll::testing::TestPKI* pki_;
};
varkoll::testing::TestPKI* DriveModes::pki_ = nullptr;

TEST_F(DriveModes, ListsEveryDrive) {
  Insert(0);
  // Slot 0 holds the rig's default card; slot 1 holds a card with the SAM ATR and the second CPLC.
  Insert(1, {.atr = rig::kATRSam, .cplc = kCPLC2});
  module::RunResult r;
  std::string out = List(&r);
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.exit);
  EXPECT_FALSE(r.err);
  // Each drive gets a numbered entry of two lines. The factory id is the first 36 hex characters
  // of its CPLC, and the reader name is indented to line up under it.
  EXPECT_EQ(out, "  1. factory-id : " + rig::kCPLC.substr(0, 36) + "\n     reader-name: " + ReaderName(0) +
                     "\n" + "  2. factory-id : " + kCPLC2.substr(0, 36) +
                     "\n     reader-name: " + ReaderName(1) + "\n");
}

TEST_F(DriveModes, ListWithoutACard) {
  // An empty ATR is a reader without a card. The list is still handled and exits, but the error is
  // ErrNoCardFound and its text is the only output.
  Insert(0, {.atr = ""});
  module::RunResult r;
  std::string out = List(&r);
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.exit);
  EXPECT_TRUE(errors::Is(r.err, terminal::ErrNoCardFound)) << r.err.Text();
  EXPECT_EQ(out, "failed to list smartcards: no card found\n");
}

TEST_F(DriveModes, RemoteTerminalServesEachCardUntilTheRegistryEndsTheStream) {
  Insert(0);
  Insert(1, {.atr = rig::kATRSam, .cplc = kCPLC2});
  struct Seen {
    std::string client;
    std::vector<sc_registry_client::gob::Record> answers;
  };
  std::vector<Seen> seen(2);
  // The callback gets each session and its index. Sessions past the second are ignored. Each
  // session asks for the ATR, sends one command, then sends an empty command.
  RegistryStandIn registry(pki_->server, pki_->root.cert, [&](RegistrySession& s, int i) {
    if (i >= 2) return;
    seen[i].client = s.ClientSubject();
    for (auto& [atr, cmd] :
         std::vector<std::pair<bool, std::string>>{{true, ""}, {false, "80CA9F7F00"}, {false, ""}}) {
      sc_registry_client::gob::Record r;
      // Ask fails when no reply comes back, so answers holds only replies received, and the size
      // check of three proves none were lost.
      if (s.Ask(atr, hex::Decode(cmd).value(), &r)) seen[i].answers.push_back(r);
    }
  });
  LogFile log;
  auto r = Remote(registry.Address());
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.exit);
  EXPECT_FALSE(r.err);
  // The wait for two sessions comes before seen is read, so both sessions are finished.
  registry.WaitFor(2);
  ASSERT_EQ(registry.Handshakes(), 2);

  const std::string atrs[] = {rig::kATRPrimary, rig::kATRSam};
  const std::string cplcs[] = {rig::kCPLC, kCPLC2};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i].client, "CN=terminal,O=Varkoll Test");
    ASSERT_EQ(seen[i].answers.size(), 3u) << i;
    // Field 0 of a record holds the reply bytes and field 1 the error text; the ATR reply has an
    // empty error text.
    EXPECT_EQ(hex::Encode(std::get<bytes::Bytes>(seen[i].answers[0][0])), atrs[i]);
    EXPECT_EQ(std::get<std::string>(seen[i].answers[0][1]), "");
    // The reply to the command carries the card's own CPLC between fixed bytes, which shows each
    // session talked to a different card.
    EXPECT_EQ(hex::Encode(std::get<bytes::Bytes>(seen[i].answers[1][0])), "9f7f2a" + cplcs[i] + "9000");
    // A command that cannot be sent is answered with the failure's text.
    EXPECT_TRUE(std::get<bytes::Bytes>(seen[i].answers[2][0]).empty());
    EXPECT_EQ(std::get<std::string>(seen[i].answers[2][1]), "empty command");
  }
  std::string text = log.Text();
  // Each card opens a connection of its own, so every line counted here appears exactly twice.
  EXPECT_EQ(Count(text, "connecting " + registry.Address()), 2u) << text;
  EXPECT_EQ(Count(text, "CN=registry,O=Varkoll Test"), 2u) << text;
  EXPECT_EQ(Count(text, "client: handshake: true"), 2u);
  EXPECT_EQ(Count(text, "client: mutual: true"), 2u);
  EXPECT_EQ(Count(text, "providing card to " + registry.Address()), 2u);
  EXPECT_THAT(text, Not(HasSubstr("error serving card")));
}

TEST_F(DriveModes, RemoteTerminalRefusesARegistryForAnotherHost) {
  Insert(0);
  Insert(1, {.atr = rig::kATRSam, .cplc = kCPLC2});
  bool served = false;
  // The registry presents a certificate issued for another host. Verification must fail before any
  // session reaches the callback, so served stays false.
  RegistryStandIn registry(pki_->otherHost, pki_->root.cert, [&](RegistrySession&, int) { served = true; });
  LogFile log;
  auto r = Remote(registry.Address());
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err);
  registry.WaitFor(2);
  EXPECT_FALSE(served);
  // The run still ends without an error: a card that cannot connect is logged, and the next card
  // is tried.
  EXPECT_EQ(Count(log.Text(), "failed to connect card: tls: failed to verify certificate"), 2u) << log.Text();
}

TEST_F(DriveModes, RemoteTerminalMovesOnAfterABrokenStream) {
  Insert(0);
  Insert(1, {.atr = rig::kATRSam, .cplc = kCPLC2});
  std::vector<std::string> atrs;
  RegistryStandIn registry(pki_->server, pki_->root.cert, [&](RegistrySession& s, int i) {
    // The first session writes a partial message and returns. The terminal's read ends in
    // "unexpected EOF", and the second card is still served, so only the SAM's ATR is recorded.
    if (i == 0) {
      // Half a message, then the connection breaks.
      SSL_write(s.ssl(), "\x2d\xff\x81", 3);
      return;
    }
    sc_registry_client::gob::Record r;
    if (s.Ask(true, {}, &r)) atrs.push_back(hex::Encode(std::get<bytes::Bytes>(r[0])));
  });
  LogFile log;
  auto r = Remote(registry.Address());
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err);
  registry.WaitFor(2);
  EXPECT_THAT(log.Text(), HasSubstr("error serving card: unexpected EOF"));
  EXPECT_EQ(atrs, std::vector<std::string>{rig::kATRSam});
}

TEST_F(DriveModes, RemoteTerminalWithoutACardIsFatal) {
  // Unlike the list mode, which returns the error, the remote terminal ends the process with
  // status 1 when no card is found.
  Insert(0, {.atr = ""});
  LogFile log;
  logger::SetOutput(2);
  EXPECT_EXIT(Remote("127.0.0.1:1"), ::testing::ExitedWithCode(1),
              "failed to list smartcards: no card found");
}

// --- the same through the executable ---

#ifdef VARKOLL_BIN
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the executable with args and collects its standard output and its exit status.
Outcome RunBinary(const std::vector<std::string>& args) {
  std::string cmd = VARKOLL_BIN;
  // Each argument is wrapped in single quotes, so an empty value such as "-config=" stays one
  // word. Standard error is merged into the captured text.
  for (auto& a : args) cmd += " '" + a + "'";
  Outcome o;
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  int st = pclose(p);
  // A program ended by a signal reports status -1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

TEST_F(DriveModes, EndToEndThroughTheExecutable) {
  Insert(0);
  Insert(1, {.atr = rig::kATRSam, .cplc = kCPLC2});
  // The log goes to a file, so standard output holds the list alone.
  Outcome list = RunBinary({"-config=", "-log=" + dir() + "/list.log", "-mode=util", "-op=list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "  1. factory-id : " + rig::kCPLC.substr(0, 36) + "\n     reader-name: " +
                          ReaderName(0) + "\n  2. factory-id : " + kCPLC2.substr(0, 36) +
                          "\n     reader-name: " + ReaderName(1) + "\n");

  int asked = 0;
  RegistryStandIn registry(pki_->server, pki_->root.cert, [&](RegistrySession& s, int) {
    sc_registry_client::gob::Record r;
    if (s.Ask(true, {}, &r)) asked++;
  });
  // "-log=-" puts the log into the captured output, so the "providing card to" line can be found
  // there.
  Outcome remote = RunBinary({"-config=", "-log=-", "-log-level=5", "-mode=util", "-op=remote-terminal",
                              "-registry-addr=" + registry.Address(), "-registry-key=" + WriteKey("pw2")});
  // One session comes per card, and asked counts the ATR replies received.
  registry.WaitFor(2);
  EXPECT_EQ(remote.status, 0) << remote.out;
  EXPECT_EQ(asked, 2) << remote.out;
  EXPECT_THAT(remote.out, HasSubstr("providing card to " + registry.Address()));
}

// The access key's root is a national root, which signed the registry's RSA certificate: the
// executable must know the national signature to connect, and refuse a broken one.
TEST_F(DriveModes, EndToEndWithANationalRoot) {
  namespace pki = varkoll::testing::pki;
  Insert(0);
  pki::Chain chain = pki::NationalChain({"registry", {"127.0.0.1"}});
  ASSERT_TRUE(chain.broken);
  struct Case {
    const char* what;
    const X509* cert;
    bool served;
  } cases[] = {{"signed", chain.leaf.get(), true}, {"broken-signature", chain.broken.get(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    // Both certificates are presented with the leaf's key. The key file is named after the case,
    // so each case seals under its own password with the national root as its anchor.
    RegistryStandIn registry({pki::PEM(c.cert), pki::KeyPEM(chain.leafKey.get())}, pki_->root.cert,
                             [&](RegistrySession& s, int) {
                               sc_registry_client::gob::Record r;
                               if (s.Ask(true, {}, &r)) asked++;
                             });
    Outcome remote = RunBinary({"-config=", "-log=-", "-log-level=5", "-mode=util", "-op=remote-terminal",
                                "-registry-addr=" + registry.Address(),
                                "-registry-key=" + WriteKey(c.what, pki::PEM(chain.root.get()))});
    registry.WaitFor(1);
    // The status is 0 in both cases: a registry whose certificate fails verification is logged,
    // and the run still ends normally.
    EXPECT_EQ(remote.status, 0) << remote.out;
    if (c.served) {
      EXPECT_EQ(asked, 1) << remote.out;
      EXPECT_THAT(remote.out, HasSubstr("providing card to " + registry.Address()));
    } else {
      EXPECT_EQ(asked, 0) << remote.out;
      EXPECT_THAT(remote.out, HasSubstr("tls: failed to verify certificate: certificate signature failure"));
    }
  }
}

// A national root whose key OpenSSL cannot read ends the run with the reason, before any dial.
TEST_F(DriveModes, EndToEndWithANationalRootWhoseKeyIsRefused) {
  namespace pki = varkoll::testing::pki;
  Insert(0);
  openssl::PKey rootKey = pki::NationalPKey("UZDST-1092-2009-2-A");
  // One case rewrites the encoded bytes of one OID in the root certificate into those of another.
  // The other sets padding bits in the key's BIT STRING. Each makes the root unreadable at load
  // time.
  openssl::X509Ptr root = pki::Root(rootKey.get(), 21);
  struct Case {
    const char* what;
    openssl::X509Ptr root;
    const char* want;
  } cases[] = {
      {"xcha",
       pki::ReplaceBytes(root.get(), pki::OIDBytes("1.2.860.3.15.1.1.2.1.1"),
                         pki::OIDBytes("1.2.860.3.15.1.1.2.1.5")),
       "tls: root certificate: Unknown curve OID"},
      {"padding", pki::SetKeyPaddingBits(root.get()),
       "tls: root certificate: asn1: syntax error: invalid padding bits in BIT STRING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.root);
    Outcome remote =
        RunBinary({"-config=", "-log=-", "-mode=util", "-op=remote-terminal", "-registry-addr=127.0.0.1:1",
                   "-registry-key=" + WriteKey(c.what, pki::PEM(c.root.get()))});
    // Status 1 shows that an unreadable root is fatal, unlike a registry that fails verification.
    EXPECT_EQ(remote.status, 1) << remote.out;
    EXPECT_THAT(remote.out, HasSubstr(c.want));
  }
}

TEST_F(DriveModes, EndToEndWithoutACard) {
  Insert(0, {.atr = ""});
  // Without a card the list exits 0 and prints the failure, while the remote terminal exits 1.
  Outcome list = RunBinary({"-config=", "-log=-", "-mode=util", "-op=list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("failed to list smartcards: no card found\n"));
  Outcome remote = RunBinary({"-config=", "-log=-", "-mode=util", "-op=remote-terminal",
                              "-registry-addr=127.0.0.1:1", "-registry-key=" + WriteKey("pw3")});
  EXPECT_EQ(remote.status, 1);
  EXPECT_THAT(remote.out, HasSubstr("failed to list smartcards: no card found"));
}
#endif

}  // namespace
}  // namespace varkoll::mods
