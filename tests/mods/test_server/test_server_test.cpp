// The test-server mode as a child process of the built executable, also against the rig's
// emulated drive behind its pcscd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "applet/applet0300/applet_v0300.h"
#include "codec/bcd/bcd.h"
#include "codec/crypter/crypter0300/crypter.h"
#include "codec/factory_id.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "rig/national_key.h"
#include "rig/rig.h"
#include "support/local_time.h"
#include "terminal/terminal.h"
#include "test_receipt_server/processor.h"
#include "test_receipt_server/drive.h"
#include "test_receipt_server/server_fixture.h"
#include "test_receipt_server/temp_dir.h"

namespace varkoll::test_receipt_server::testing {
namespace {

using ::testing::HasSubstr;

// A free loopback port: bound, read, released.
uint16_t FreePort() {
  // Port 0 lets the system pick a port; the listener closes when l goes out of scope, leaving only
  // the number, and 0 comes back when listening fails.
  auto l = netio::Listener::Listen("127.0.0.1:0");
  return l ? l->Port() : 0;
}

class Child {
 public:
  // The child runs the executable with an empty config, its log at logPath, log level 5 and
  // test-server mode, then the case's flags; if execv fails it leaves through _exit(127), so none
  // of the parent's destructors or test state run in the copy.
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
  // Keeps polling even after the child has exited, so a start that never logs the text costs the
  // full 20 s.
  bool WaitLog(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Log() const { return ReadFile(log_); }
  // SIGTERM first with 5 s to exit; a child still running then gets SIGKILL and is reaped with a
  // blocking waitpid so it is not left as a zombie.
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

// Writes each named KeySet field as hex under [keys], in the form -test-server-keys takes; the
// bad.ini case shows the service wants 32 bytes of hex for server_private.
void WriteKeyFile(const std::string& path, const KeySet& keys) {
  std::ofstream(path) << "[keys]\nserver_private = " << hex::Encode(keys.ServerPrivate)
                      << "\nserver_public = " << hex::Encode(keys.ServerPublic)
                      << "\ncard_private = " << hex::Encode(keys.CardPrivate)
                      << "\ncard_public = " << hex::Encode(keys.CardPublic)
                      << "\np256_server_private = " << hex::Encode(keys.P256ServerPrivate)
                      << "\np256_card_public = " << hex::Encode(keys.P256CardPublic)
                      << "\np256_expected_x = " << hex::Encode(keys.P256ExpectedX) << "\n";
}

class TestServerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receipts and errors directories exist before any child starts; a start-up case points
    // one of them elsewhere to make the start fail.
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
    // A dial that succeeds within 1 s means something accepts on the port; this both waits for the
    // server and shows that a failed start never listened.
    return netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(1)).has_value();
  }
  TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(TestServerMode, StartUpFailures) {
  // a-file is a regular file to give where a directory is expected; bad.ini holds a one-byte
  // server_private so the key length check fails.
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
    // The case's index in the vector names its log file, so each child writes a fresh log.
    std::string log = dir_ / ("log-" + std::to_string(&c - cases.data()));
    Child child(Args(c.args), log);
    EXPECT_EQ(child.Wait(), 1) << c.name;
    EXPECT_THAT(child.Log(), HasSubstr(c.text)) << c.name;
    // A failed start must stop before the server announces itself and must never accept
    // connections.
    EXPECT_THAT(child.Log(), ::testing::Not(HasSubstr("starting test server"))) << c.name;
    EXPECT_FALSE(Listening()) << c.name;
  }
}

TEST_F(TestServerMode, ServesWithTheBuiltInKeys) {
  Child child(Args(), dir_ / "serve.log");
  ASSERT_TRUE(child.WaitLog("starting test server on 127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(child.Log(), HasSubstr("using the built-in test keys"));
  // The start-up line can come before the socket accepts, so connections are tried for up to 10 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Drive uses key alg 0 with the same built-in keys the server announced, so the server can check
  // what it registers.
  Drive drive(0, DefaultKeySet());
  // Receipt times are given as local times; setting TZ to UTC fixes their meaning for this
  // process.
  setenv("TZ", "UTC", 1);
  tzset();
  Registered reg = drive.Register(SaleReceipt(testsupport::LocalTime(2026, 3, 4, 9, 5, 7)), true);
  // 0x9000 is the smart-card success status word, so the drive takes the server's acknowledgement
  // of its full receipt.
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
  WriteKeyFile(path, keys);
  // The P-256 key set comes from the file and alg 1 is selected, so the built-in keys notice must
  // be absent.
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

// The whole path of a day's files: the drive behind pcscd registers a sale and a refund and
// closes the shift; the full receipt, the refund's record and the Z-report go to the mode in one
// request, every acknowledgement back to the drive, which accepts it and drops the record.
// Then the fiscal-sign query with the drive's own sign, and with one digit changed.
struct DriveCase {
  std::string name;
  int alg;
  bool builtInKeys;
};
// gtest prints a parameter through PrintTo, so a failure names its case.
void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

// Insert and the emulated drive behind pcscd come from rig::DriveRig; Pass reaches that drive
// through terminal::Execute.
class TestServerModeWithDrive : public rig::DriveRig, public ::testing::WithParamInterface<DriveCase> {
 protected:
  TempDir dir_;
};

namespace r10 = codec::receipt::receipt10;
namespace a0300 = applet::applet0300;

// A national-curve key set other than the built-in one, with the built-in P-256 keys.
KeySet OtherNationalKeys() {
  // Starting from the built-in set keeps its P-256 fields; both national private keys are replaced
  // and each public key is derived from its own private key, so every pair matches.
  KeySet k = DefaultKeySet();
  k.ServerPrivate = hex::Decode("2a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243444546474849").value();
  k.ServerPublic = rig::national::PublicKey(k.ServerPrivate);
  k.CardPrivate = hex::Decode("1f2e3d4c5b6a79880102030405060708090a0b0c0d0e0f101112131415161718").value();
  k.CardPublic = rig::national::PublicKey(k.CardPrivate);
  return k;
}

errors::Error Pass(const std::function<errors::Error(a0300::Applet&)>& op) {
  // The card is found by a factory id built from the first 18 bytes of rig::kCPLC, and op runs on
  // its fiscal applet; the uint16_t passed to the callback is ignored.
  auto id = codec::NewFactoryID(bytes::View(hex::Decode(rig::kCPLC).value()).first(18)).value();
  return terminal::Execute(id, [&](smartcard::Card& card, uint16_t) { return op(*a0300::NewApplet(card)); });
}

// Every time in the drive test falls on the same day, so only the clock is given.
codec::bcd::Time At(int h, int m, int s) { return testsupport::LocalTime(2026, 3, 4, h, m, s); }

TEST_P(TestServerModeWithDrive, ADayOfFilesIsAcknowledgedToTheDrive) {
  const DriveCase& c = GetParam();
  setenv("TZ", "UTC", 1);
  tzset();
  // Alg 0 uses national-curve keys, built in or other; algs 1 and 2 both use the P-256 set.
  const KeySet keys = c.alg == 0 ? (c.builtInKeys ? DefaultKeySet() : OtherNationalKeys()) : P256Keys();
  std::vector<std::string> emulator = {"--fiscal-applet", "--key-alg", std::to_string(c.alg)};
  // The emulator gets the card's private key and the server's public key on the chosen curve,
  // matching what the server is started with.
  if (c.alg == 0) {
    emulator.insert(emulator.end(), {"--card-key", hex::Encode(keys.CardPrivate), "--server-public",
                                     hex::Encode(keys.ServerPublic)});
  } else {
    emulator.insert(emulator.end(), {"--card-key", hex::Encode(P256CardScalar()), "--server-public",
                                     hex::Encode(P256Public(keys.P256ServerPrivate))});
  }
  Insert(0, {.extra_args = emulator});

  std::filesystem::create_directories(dir_ / "receipts");
  std::filesystem::create_directories(dir_ / "errors");
  const uint16_t port = FreePort();
  std::vector<std::string> args = {"-test-server-address=127.0.0.1:" + std::to_string(port),
                                   "-test-server-receipts-dir=" + dir_ / "receipts",
                                   "-test-server-errors-dir=" + dir_ / "errors",
                                   "-test-fiscal-drive-key-alg=" + std::to_string(c.alg)};
  // Only the built-in case goes without a key file, and the built-in keys notice must appear
  // exactly in that case.
  if (!c.builtInKeys) {
    WriteKeyFile(dir_ / "keys.ini", keys);
    args.push_back("-test-server-keys=" + dir_ / "keys.ini");
  }
  Child server(args, dir_ / "server.log");
  ASSERT_TRUE(server.WaitLog("starting test server on 127.0.0.1:" + std::to_string(port))) << server.Log();
  EXPECT_EQ(server.Log().find("using the built-in test keys") != std::string::npos, c.builtInKeys);

  // The drive's day.
  const r10::Receipt sale = SaleReceipt(At(9, 5, 7)), refund = SaleReceipt(At(9, 6, 0));
  auto encodedSale = r10::EncodeReceipt(sale);
  auto encodedRefund = r10::EncodeReceipt(refund);
  ASSERT_TRUE(encodedSale && encodedRefund);
  // The drive registers the hash of the padded encoding, and these same padded bytes are encrypted
  // as the full receipt's body.
  const bytes::Bytes padded = r10::PaddEncodedReceipt(encodedSale->tlv);
  const bytes::Bytes paddedRefund = r10::PaddEncodedReceipt(encodedRefund->tlv);
  a0300::RegisterAnswer saleAnswer;
  m5::File full, receipt, zreport;
  // One session opens the shift at 08:00, registers the sale and then the refund, closes the shift
  // at 23:00:01, and reads receipt record 2 and Z-report 1 as the headers of the other two files.
  ASSERT_FALSE(Pass([&](a0300::Applet& a) -> errors::Error {
    if (auto err = a.OpenZReport(At(8, 0, 0))) return err;
    VK_TRY_ASSIGN(auto got, a.RegisterSaleReceipt(r10::CalcHash(padded), encodedSale->totalBlock));
    saleAnswer = got;
    VK_TRY(a.RegisterRefundReceipt(r10::CalcHash(paddedRefund), encodedRefund->totalBlock));
    if (auto err = a.CloseZReport(At(23, 0, 1))) return err;
    VK_TRY_ASSIGN(auto record, a.GetReceipt(2));
    receipt.Header = record;
    VK_TRY_ASSIGN(auto z, a.GetZReport(1));
    zreport.Header = z;
    return nullptr;
  }));
  // The full receipt has type 1 and version 10; its header is the sale's receipt information and
  // its body the padded receipt encrypted with the key the drive returned at registration.
  full.Type = 1;
  full.Version = 10;
  full.Header = saleAnswer.receiptInfo;
  full.Body = codec::crypter::crypter0300::Encrypt(saleAnswer.key, padded).value();
  receipt.Type = kFileReceipt;
  zreport.Type = kFileZReport;

  const std::string tid = "UZ000000001234";  // the emulator's default terminal id
  // The test reads the acknowledgements by index, so they must come back in the order of the three
  // files sent.
  Reply r = Exchange(port, RequestFrame(NewRequest(tid, {full, receipt, zreport})));
  ASSERT_TRUE(r.replied) << server.Log();
  EXPECT_EQ(r.Status(), 0);
  ASSERT_EQ(r.response.AckFiles.size(), 3u) << server.Log();
  for (const auto& a : r.response.AckFiles) EXPECT_EQ(a.Status, m5::kAckAccepted) << Text(a.Header);
  // Each acknowledgement must be taken by the drive; afterwards no receipt record remains and no
  // Z-report is left unacknowledged.
  ASSERT_FALSE(Pass([&](a0300::Applet& a) -> errors::Error {
    EXPECT_FALSE(a.AckReceipt(r.response.AckFiles[0].Body)) << "the sale's acknowledgement";
    EXPECT_FALSE(a.AckReceipt(r.response.AckFiles[1].Body)) << "the refund's acknowledgement";
    EXPECT_FALSE(a.AckZReport(r.response.AckFiles[2].Body)) << "the Z-report's acknowledgement";
    VK_TRY_ASSIGN(auto left, a.GetReceiptCount());
    EXPECT_EQ(left, 0) << "acknowledged receipts are dropped";
    VK_TRY_ASSIGN(auto stats, a.GetZReportsStats());
    EXPECT_EQ(stats.unacknowledged, 0);
    return nullptr;
  }));

  // The sale's sequence number is the BCD8 at byte 72 of its receipt information.
  std::array<uint8_t, 8> seq{};
  std::copy_n(saleAnswer.receiptInfo.begin() + 72, 8, seq.begin());
  // The query header is the sequence number's BCD8, the packed sale time and the drive's fiscal
  // sign, in that order.
  const bytes::Bytes query = bytes::Concat(codec::bcd::BCD8(seq).Raw(), codec::bcd::PackTime(At(9, 5, 7)),
                                           saleAnswer.fiscalSign);
  for (bool changed : {false, true}) {
    m5::File q;
    q.Type = kFileFiscalSignQuery;
    q.Header = query;
    // Only the low BCD digit of byte 16 moves up by one, modulo 10, so it stays a decimal digit
    // but no longer matches what was registered: 0x37 becomes 0x38 and 0x39 becomes 0x30.
    if (changed) q.Header[16] = uint8_t((q.Header[16] & 0xF0) | ((q.Header[16] & 0x0F) + 1) % 10);
    Reply answer = Exchange(port, RequestFrame(NewRequest(tid, {q})));
    ASSERT_EQ(answer.response.AckFiles.size(), 1u);
    EXPECT_EQ(answer.response.AckFiles[0].Status, changed ? m5::kAckInError : m5::kAckAccepted) << changed;
  }
}

// Four runs: alg 0 with a key file and with the built-in keys, then algs 1 and 2 with the P-256
// key file; the name callback gives each run its case name.
INSTANTIATE_TEST_SUITE_P(KeyAlgorithms, TestServerModeWithDrive,
                         ::testing::Values(DriveCase{"Alg0", 0, false}, DriveCase{"Alg0BuiltInKeys", 0, true},
                                           DriveCase{"Alg1", 1, false}, DriveCase{"Alg2", 2, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varkoll::test_receipt_server::testing
