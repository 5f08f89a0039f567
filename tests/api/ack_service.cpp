/*
 * Implements the acknowledgement test fixture by driving the real service as a child process and
 * checking it from outside. SetUp starts a test fiscal server that answers with drive
 * acknowledgements, so it must run before StartService, which reads that server's address.
 * StartService writes config.ini and launches the executable with its output going to a log file.
 * Most waits count lines in that file. Calls go out as JSON-RPC over httplib, and the store is
 * read with the sqlite3 tool. The status words are read back from the emulator's command trace.
 */
#include "api/ack_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/harness.h"

namespace varkoll::apitest {

namespace {

// The second drive's CPLC: another factory id (its first 18 bytes).
const std::string kCPLC2 = std::string(kFactoryID2) + "9900aabb4790503247905032000011223344556677880000";
// Passed with --terminal-id to the emulator in slot 1 only.
const char kTerminalIDBytes2[] = "555A000000005678";

// One item with a price of 150000, paid entirely in cash.
Json SaleReceipt() {
  Json item = {{"Name", "bread"}, {"Barcode", "4780000000007"}, {"Label", ""},  {"SPIC", "10999001001000000"},
               {"Units", 1},      {"PackageCode", "1234567"},   {"Price", 150000}, {"VATPercent", 12},
               {"VAT", 16071},    {"Amount", 1000},             {"Discount", 0}, {"Other", 0}};
  return {{"Items", Json::array({item})}, {"ReceivedCash", 150000}, {"ReceivedCard", 0}, {"Time", "2026-12-15 10:20:30"}};
}

// The line the service's loop writes at the end of every pass. StartService and Pass count it
// before acting and then wait for one more.
const char kPassEnded[] = "sync files with server ended";

}  // namespace

// Binding with sin_port left at zero lets the kernel choose a port, which getsockname then reads
// back. A failed socket, bind or getsockname returns 0, which StartService asserts against.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void AckService::SetUp() {
  rig::DriveRig::SetUp();
  // Nothing is created when the base rig skipped or failed, so TearDown sees empty paths and a
  // null server.
  if (IsSkipped() || HasFatalFailure()) return;
  dir_ = TempDir();
  db_ = dir_ + "/storage.db";
  log_ = dir_ + "/service.log";
  server_ = fiscalserver::FiscalServer::Start();
  ASSERT_NE(server_, nullptr);
  server_->SetDefault(fiscalserver::WithAcks(fiscalserver::DriveAcks()));
}

void AckService::TearDown() {
  // The service is stopped before the fiscal server it talks to. On failure the log is printed and
  // the temporary directory is kept; it is removed only when the test passed.
  service_.Stop();
  if (server_) server_->Stop();
  if (HasFailure() && !log_.empty()) std::fprintf(stderr, "service log:\n%s\n", ReadFile(log_).c_str());
  rig::DriveRig::TearDown();
  std::error_code ec;
  if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_, ec);
}

rig::Emulator& AckService::Drive(int slot, std::vector<std::string> extra) {
  rig::EmulatorOptions o;
  // --fiscal-applet always comes first. For slot 1, the second CPLC is set and the second terminal
  // id is appended after the caller's options.
  extra.insert(extra.begin(), "--fiscal-applet");
  if (slot == 1) {
    o.cplc = kCPLC2;
    extra.insert(extra.end(), {"--terminal-id", kTerminalIDBytes2});
  }
  o.extra_args = extra;
  return Insert(slot, o);
}

void AckService::StartService(const ServiceOptions& o) {
  // The port is picked once per fixture, so a restart listens on the same address.
  if (port_ == 0) port_ = FreePort();
  ASSERT_NE(port_, 0);
  std::ostringstream ini;
  ini << "[server]\naddress.0 = " << (o.server.empty() ? server_->Address() : o.server) << "\n"
      << "[sender]\nsync_interval = 3600\nsend_last_closed_zreports = " << o.zreportsLimit << "\n"
      << "[api]\nack_receipts_limit = " << o.ackReceiptsLimit << "\nack_zreports_limit = " << o.ackZReportsLimit
      << "\n[fix]\nfix_issue_when_receipt_count_mismatch = " << (o.fixCount ? "true" : "false")
      << "\nfix_issue_when_dup_receipt_remains_unsent = " << (o.fixDup ? "true" : "false") << "\n";
  WriteFile(dir_ + "/config.ini", ini.str());
  // The log is kept across restarts: wait for this start's own lines.
  const size_t before = LogCount(kPassEnded);
  const size_t listening = LogCount("Listening on");
  std::vector<std::string> argv = {VARKOLL_BIN, "-config=" + dir_ + "/config.ini", "-log=-", "-log-level=6",
                                    "-mode=api", "-no-tls", "-db=" + db_,
                                    "-address=127.0.0.1:" + std::to_string(port_),
                                    "-factory-id=" + std::string(kFactoryID)};
  // Running through env sets TZ for the child alone.
  if (!o.zone.empty()) argv.insert(argv.begin(), {"env", "TZ=" + o.zone});
  std::string err = service_.Start(argv, log_);
  ASSERT_TRUE(err.empty()) << err;
  // Counting from before the start makes these waits ignore lines left by earlier runs. Each wait
  // needs one more line than was there.
  ASSERT_TRUE(WaitLog(kPassEnded, before + 1));
  ASSERT_TRUE(WaitLog("Listening on", listening + 1));
}

void AckService::KillService() {
  // SIGKILL ends the service with no chance to write its state; Stop then reaps it.
  service_.Signal(SIGKILL);
  service_.Stop();
}

Json AckService::Call(const std::string& method, const Json& params) {
  // A new client is made for each call. A missing answer or an unparsable body becomes an error
  // object with code -1, so callers always get a result or an error member.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
  auto res = cli.Post("/rpc/api", req.dump(), "application/json");
  if (!res) return Json{{"error", {{"code", -1}, {"message", "no answer"}}}};
  try {
    return Json::parse(res->body);
  } catch (const std::exception& e) {
    return Json{{"error", {{"code", -1}, {"message", e.what()}}}};
  }
}

Json AckService::Ok(const std::string& method, const Json& params) {
  Json r = Call(method, params);
  EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
  // A failed call records a non-fatal failure and yields a null Json.
  return r.contains("result") ? r["result"] : Json();
}

void AckService::Sale(const std::string& factoryID) {
  Json params = {{"Receipt", SaleReceipt()}};
  if (!factoryID.empty()) params["FactoryID"] = factoryID;
  Ok("SendSaleReceipt", params);
}

void AckService::Pass() {
  // Counted before the call, so the wait is for the pass that ResendUnsent starts.
  const size_t before = LogCount(kPassEnded);
  Ok("ResendUnsent");
  EXPECT_TRUE(WaitLog(kPassEnded, before + 1));
}

std::string AckService::Log() const { return ReadFile(log_); }

size_t AckService::LogCount(const std::string& text) const {
  const std::string log = Log();
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa". Each call reads the whole log again.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool AckService::WaitLog(const std::string& text, size_t n, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (LogCount(text) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "not " << n << " lines with \"" << text << "\"";
  return false;
}

std::vector<StoreRow> AckService::Rows(int type) const {
  std::string sql =
      "SELECT tbl, CAST(id AS TEXT), CAST(f1 AS TEXT), ifnull(CAST(f13 AS TEXT), ''), ifnull(CAST(f6 AS TEXT), '') "
      "FROM rec";
  // Column order matches StoreRow: tbl, id, f1 (state), f13 (notice), f6 (seq). Nulls become empty
  // text.
  if (type >= 0) sql += " WHERE tbl = " + std::to_string(type);
  sql += " ORDER BY tbl, CAST(CAST(id AS TEXT) AS INTEGER)";
  // The unit separator 0x1f splits the fields, so commas or pipes inside values stay whole.
  ProgramResult r = RunProgram({"sqlite3", "-readonly", "-separator", "\x1f", db_, sql});
  EXPECT_EQ(r.exit, 0) << r.output;
  std::vector<StoreRow> rows;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, '\x1f')) f.push_back(cell);
    // Pads short lines with empty fields so all five indexes exist.
    f.resize(5);
    rows.push_back({std::atoi(f[0].c_str()), f[1], f[2], f[3], f[4]});
  }
  return rows;
}

uint64_t AckService::StoredCount(int type) const {
  ProgramResult r = RunProgram(
      {"sqlite3", "-readonly", db_, "SELECT ifnull(max(seq), 0) FROM bucket WHERE tbl = " + std::to_string(type)});
  EXPECT_EQ(r.exit, 0) << r.output;
  return std::strtoull(r.output.c_str(), nullptr, 10);
}

std::vector<std::string> AckService::States(int type) const {
  std::vector<std::string> out;
  for (const auto& r : Rows(type)) out.push_back(r.state);
  return out;
}

std::vector<std::string> AckService::Answers(const rig::Emulator& drive, const std::string& ins) {
  std::vector<std::string> out;
  bool want = false;
  for (const auto& l : drive.Trace()) {
    // A "<< " line opens a command. Characters 5 and 6 are its second byte, the instruction, so
    // "<< 801F..." gives "1F". Only the first ">> " line after a match is taken, and its last four
    // characters are the status word.
    if (l.rfind("<< ", 0) == 0) {
      want = l.size() >= 7 && l.substr(5, 2) == ins;
    } else if (want && l.rfind(">> ", 0) == 0) {
      out.push_back(l.substr(l.size() - 4));
      want = false;
    }
  }
  return out;
}

uint64_t AckService::DriveReceiptCount(const std::string& factoryID) {
  Json params = Json::object();
  if (!factoryID.empty()) params["FactoryID"] = factoryID;
  Json r = Ok("GetInfo", params);
  // All ones when ReceiptCount is absent, so an expected 0 fails rather than passes.
  return r.contains("ReceiptCount") ? r["ReceiptCount"].get<uint64_t>() : ~uint64_t{0};
}

void AckService::DeliverWithDriveAway(rig::Emulator& drive, int slot) {
  drive.Unplug();
  ASSERT_TRUE(WaitCard(slot, false));
  // The pass must log exactly one more ack failure while the card is gone. The drive is then
  // plugged back in and awaited.
  const size_t failed = LogCount("failed to ack files");
  Pass();
  EXPECT_EQ(LogCount("failed to ack files"), failed + 1);
  drive.Replug();
  ASSERT_TRUE(WaitCard(slot, true));
}

}  // namespace varkoll::apitest
