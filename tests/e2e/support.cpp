/*
 * Lets the tests run the built executable as child processes and watch them. Spawn starts each one
 * with its standard input and both output streams on files. Exec runs a command to its end, while
 * Child keeps a long-lived process with a log it can search. Certificates come from the
 * executable's util modes, except one expired certificate built here with OpenSSL. Register speaks
 * JSON-RPC to the service over HTTPS or HTTP. ApiService and TestServer build argument lists and
 * wait until their process answers, and the store readers open the service's SQLite file read-only
 * while it runs.
 */
#include "e2e/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hex/hex.h"
#include "test_receipt_server/keys.h"

extern char** environ;

namespace varkoll::e2e {
namespace fs = std::filesystem;

std::string VarkollBin() { return VARKOLL_BIN; }
std::string SourceDir() { return VARKOLL_SOURCE_DIR; }

// The pid and a per-process counter make the name unique, even for parallel test processes or a
// name used twice. Anything left at that path is removed first.
std::string TempDir(const std::string& name) {
  static std::atomic<int> seq{0};
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base ? base : "/tmp") + "/varkoll-e2e-" + std::to_string(::getpid()) + "-" +
                    std::to_string(seq++) + "-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binding to port 0 lets the kernel pick a free loopback port. The socket is closed before
// returning, and 0 comes back if bind or getsockname fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A progress function that never changes makes this a plain deadline of limit.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  return WaitProgress(ok, [] { return 0LL; }, limit);
}

// The stall limit restarts whenever progress changes, so a slow but moving wait never times out.
// With stall 60s, progress going 0, 1, 2 at 50-second intervals keeps the wait alive. ok is
// checked before the deadline, so a condition already true passes even when stall is zero.
bool WaitProgress(const std::function<bool()>& ok, const std::function<long long()>& progress,
                  std::chrono::milliseconds stall) {
  long long seen = progress();
  auto end = std::chrono::steady_clock::now() + stall;
  for (;;) {
    if (ok()) return true;
    auto now = std::chrono::steady_clock::now();
    if (long long p = progress(); p != seen) {
      seen = p;
      end = now + stall;
    } else if (now >= end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// A normal exit gives its status, and a signal gives 128 plus its number, so SIGKILL (9) gives
// 137, as a shell reports it.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The child gets the test process's environment with each given NAME=value replacing every
// inherited entry with the same name, then added.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out, bool append,
            const std::vector<std::string>& env, std::string* err) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) {
    // The name keeps its '=', so "RUN_DIR=" does not also match a variable such as RUN_DIR2.
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    envs.push_back(e);
  }
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  // Standard error goes to the same file as standard output, so a log holds both in the order they
  // were written.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // Whatever the test process masks or ignores, the child starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so plain names such as "sh", "curl" and "openssl" work as argv[0].
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // rc carries the error number directly; pid stays -1 and the message goes to err.
  if (rc != 0) {
    if (err) *err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace

// The input file becomes standard input, and output is truncated for each run. If the spawn fails,
// output holds the error text and the exit status is not set here.
Ran Exec(const std::vector<std::string>& argv, const std::string& input) {
  static std::atomic<int> seq{0};
  std::string dir = TempDir("run" + std::to_string(seq++));
  WriteFile(dir + "/in", input);
  Ran r;
  std::string err;
  pid_t pid = Spawn(argv, dir + "/in", dir + "/out", false, {}, &err);
  if (pid < 0) {
    r.output = err;
    return r;
  }
  int status = 0;
  // The loop retries waitpid when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit = StatusOf(status);
  r.output = ReadFile(dir + "/out");
  // The temporary directory goes once the output is read, so repeated Execs leave nothing behind.
  fs::remove_all(dir);
  return r;
}

// ---- Child ----

std::string Child::Start(const std::vector<std::string>& argv, const std::string& log,
                         const std::vector<std::string>& env) {
  // Any earlier process of this Child is stopped first, and the old exit status is cleared, so
  // Wait reports the new one.
  Stop();
  log_ = log;
  status_.reset();
  std::string err;
  // Standard input is /dev/null, and the log is appended to, so a restart keeps the earlier lines.
  // Callers search from the old size.
  pid_ = Spawn(argv, "/dev/null", log, true, env, &err);
  return err;
}

// A zero-length Wait reaps a process that has ended, so Running also records its exit status.
bool Child::Running() {
  if (pid_ <= 0) return false;
  return !Wait(0ms).has_value();
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Polls every 5 ms with WNOHANG. A reaped child sets pid_ to -1 and keeps its status, so later
// calls return it at once. A waitpid error other than EINTR also ends the child's tracking, with
// whatever status was known.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = StatusOf(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// SIGKILL cannot be caught, so the blocking waitpid that follows returns once the process is gone.
void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = StatusOf(status);
  pid_ = -1;
}

// The process gets SIGTERM and 15 seconds to exit cleanly, then SIGKILL. Either way the returned
// status is the one Wait or Kill recorded.
std::optional<int> Child::Stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  if (auto s = Wait(15s)) return s;
  Kill();
  return status_;
}

// Only the log after byte offset from is searched, so text from an earlier start is not found
// again. A child that exits ends the wait early, but the result is true only when the text is
// there. With whileGrowing, every change in log size restarts the limit.
bool Child::WaitLog(const std::string& text, std::chrono::milliseconds limit, size_t from, bool whileGrowing) {
  bool found = WaitProgress(
      [&] {
        std::string t = Log();
        if (t.size() > from && t.find(text, from) != std::string::npos) return true;
        return !Running();
      },
      [&] { return whileGrowing ? (long long)Log().size() : 0LL; }, limit);
  std::string t = Log();
  return found && t.size() > from && t.find(text, from) != std::string::npos;
}

// ---- certificates ----

namespace {

// Runs the executable in util mode with no config file and logging to standard output. A failure
// is appended to err and does not overwrite it. The output comes back either way, so callers can
// put it in their own message.
std::string Util(const std::string& tlsDir, const std::string& op, const std::vector<std::string>& more,
                 const std::string& input, std::string* err) {
  std::vector<std::string> argv = {VarkollBin(),         "-config=",  "-log=-",
                                   "-mode=util",         "-op=" + op, "-tls-dir=" + tlsDir,
                                   "-tls-o=Varkoll Test"};
  argv.insert(argv.end(), more.begin(), more.end());
  Ran r = Exec(argv, input);
  if (r.exit != 0 && err) *err += op + ": status " + std::to_string(r.exit) + ": " + r.output;
  return r.output;
}

}  // namespace

// The password goes on standard input twice, as the util mode asks for it and then for its
// confirmation. The PFX is then turned into one unencrypted PEM holding certificate and key, which
// Register passes as both.
std::string MakeClient(const Pki& pki, const std::string& dir, const std::string& name, const std::string& cn,
                       const std::string& password, std::string* err) {
  std::string pfx = dir + "/" + name + ".pfx", pem = dir + "/" + name + ".pem";
  std::string out =
      Util(pki.tlsDir, "tls-client", {"-tls-cn=" + cn, "-tls-years=1", "-tls-client-pfx=" + pfx},
           password + "\n" + password + "\n", err);
  if (!fs::exists(pfx)) {
    if (err) *err += "no PFX file: " + out;
    return {};
  }
  Ran conv = Exec(
      {"openssl", "pkcs12", "-legacy", "-in", pfx, "-passin", "pass:" + password, "-nodes", "-out", pem});
  if (conv.exit != 0 && err) *err += "openssl pkcs12: " + conv.output;
  // The PEM path comes back even when the conversion failed; err then holds openssl's output.
  return pem;
}

// Builds a certificate signed by the root in pki.tlsDir for the given CN, so only its dates differ
// from a good client certificate.
std::string MakeExpiredClient(const Pki& pki, const std::string& dir, const std::string& cn,
                              std::string* err) {
  auto fail = [&](const std::string& what) {
    if (err) *err += what;
    return std::string();
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_file((pki.tlsDir + "/root.key").c_str(), "r"),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_file((pki.tlsDir + "/root.crt").c_str(), "r"),
                                               BIO_free);
  if (!kb || !cb) return fail("cannot open the root pair");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rootKey(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!rootKey || !root) return fail("cannot read the root pair");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> c(X509_new(), X509_free);
  if (!key || !c) return fail("cannot make a key");
  // The version field counts from zero, so 2 marks an X.509 v3 certificate.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 4242);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varkoll Test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(c.get(), X509_get_subject_name(root.get()));
  // The certificate is valid from two days ago to one day ago, so it has already expired when it
  // is made.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), -86400);
  X509_set_pubkey(c.get(), key.get());
  if (X509_sign(c.get(), rootKey.get(), EVP_sha256()) <= 0) return fail("cannot sign");
  std::string pem = dir + "/expired.pem";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(pem.c_str(), "w"), BIO_free);
  // Certificate and key go into one PEM file, the same shape MakeClient produces.
  if (!out || !PEM_write_bio_X509(out.get(), c.get()) ||
      !PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return fail("cannot write " + pem);
  return pem;
}

// The util runs share p.tlsDir, and the root is made before the server and client certificates
// that the service and curl check against root.crt. The password differs with each test process.
Pki MakePki(const std::string& dir, const std::string& cn, std::string* err) {
  Pki p;
  p.tlsDir = dir + "/tls";
  p.rootCrt = p.tlsDir + "/root.crt";
  p.password = "pfx-Secret-" + std::to_string(::getpid());
  Util(p.tlsDir, "tls-root", {"-tls-cn=Varkoll Test Root", "-tls-years=1"}, "", err);
  Util(p.tlsDir, "tls-server", {"-tls-cn=varkoll", "-tls-years=1", "-tls-san-ip=127.0.0.1"}, "", err);
  p.clientPem = MakeClient(p, dir, "client", cn, p.password, err);
  // MakeClient named the file "client", so the PFX lies at dir/client.pfx.
  p.pfx = dir + "/client.pfx";
  return p;
}

// ---- the cash register ----

Register::Register(int port, const Pki* pki, std::chrono::seconds timeout) {
  // A service killed mid-call leaves the client writing to a closed connection: an error
  // for that call, not the end of the test process.
  static const bool pipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipeIgnored;
  // With a Pki the client presents its certificate and checks the service against root.crt;
  // without one it speaks plain HTTP, as the service does under -no-tls.
  if (pki) {
    cli_ = std::make_unique<httplib::Client>("https://127.0.0.1:" + std::to_string(port), pki->clientPem,
                                             pki->clientPem);
    cli_->set_ca_cert_path(pki->rootCrt);
    cli_->enable_server_certificate_verification(true);
  } else {
    cli_ = std::make_unique<httplib::Client>("http://127.0.0.1:" + std::to_string(port));
  }
  // Kept-alive connections let consecutive calls reuse one handshake.
  cli_->set_keep_alive(true);
  // A request goes out as more than one TLS record; without this the later ones wait for the
  // service's delayed acknowledgement of the first (some 40 ms a call on a kept-alive link).
  cli_->set_tcp_nodelay(true);
  // The connect timeout is fixed at 5 seconds, while reads and writes get the caller's timeout, so
  // long-running calls can wait longer than a connect.
  cli_->set_connection_timeout(5, 0);
  cli_->set_read_timeout(timeout.count(), 0);
  cli_->set_write_timeout(timeout.count(), 0);
}

Register::~Register() = default;

Json Register::Call(const std::string& method, const Json& params) {
  // Each call takes the next id, and the method gets the "Api." prefix, so callers pass "Ping" and
  // the service sees "Api.Ping".
  Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", ++id_}};
  auto res = cli_->Post("/rpc/api", req.dump(), "application/json");
  // A failed request or a body that is not JSON becomes a "transport" object, with neither
  // "result" nor "error", so the callers' contains("result") checks fail and their dump shows why.
  if (!res) return {{"transport", httplib::to_string(res.error())}};
  try {
    Json j = Json::parse(res->body);
    return j;
  } catch (const std::exception& e) {
    return {{"transport", "status " + std::to_string(res->status) + ": " + res->body}};
  }
}

// Builds n items whose prices depend on tag and position, so sales made with different tags have
// different contents. The cash received equals the sum of the prices.
Json Sale(int n, int tag, const std::string& time) {
  Json items = Json::array();
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    // With tag 1 the items cost 1100, 1110 and 1120 hundredths.
    uint64_t price = 1000 + uint64_t(tag) * 100 + uint64_t(i) * 10;  // hundredths
    // VAT is the 12% share already inside the price, rounded down: 1100 * 12 / 112 = 117.
    uint64_t vat = price * 12 / 112;
    total += price;
    items.push_back({{"Name", "item " + std::to_string(tag) + "-" + std::to_string(i)},
                     {"Barcode", "4780000000007"},
                     {"Label", ""},
                     {"SPIC", "10999001001000000"},
                     {"Units", 1},
                     {"PackageCode", "1234567"},
                     {"Price", price},
                     {"VATPercent", 12},
                     {"VAT", vat},
                     {"Amount", 1000},
                     {"Discount", 0},
                     {"Other", 0}});
  }
  // A receipt paid entirely in cash, for the sum of the item prices.
  return {{"Items", items}, {"ReceivedCash", total}, {"ReceivedCard", 0}, {"Time", time}};
}

// ---- the API service ----

ApiService::ApiService(std::string dir, ApiConfig c, const Pki* pki)
    : dir_(std::move(dir)), c_(std::move(c)), pki_(pki), port_(FreePort()) {}

// The server addresses become address.0, address.1 and so on in the order given, written before
// the test's own ini text.
std::string ApiService::Start() {
  std::string ini = "[server]\n";
  for (size_t i = 0; i < c_.servers.size(); ++i)
    ini += "address." + std::to_string(i) + " = " + c_.servers[i] + "\n";
  ini += c_.ini;
  WriteFile(dir_ + "/config.ini", ini);
  std::vector<std::string> argv = {VarkollBin(),
                                   "-config=" + dir_ + "/config.ini",
                                   "-log=-",
                                   "-log-level=" + std::to_string(c_.logLevel),
                                   "-mode=api",
                                   "-db=" + db(),
                                   "-address=127.0.0.1:" + std::to_string(port_),
                                   "-factory-id=" + c_.factoryID};
  // TLS is used only when it is enabled and a Pki is present; otherwise the service is started
  // with -no-tls.
  if (c_.tls && pki_) {
    argv.push_back("-tls-dir=" + pki_->tlsDir);
  } else {
    argv.push_back("-no-tls");
  }
  argv.insert(argv.end(), c_.args.begin(), c_.args.end());
  // The size before the start is taken so that only this start's log lines are searched, since the
  // log is appended to.
  size_t from = ReadFile(dir_ + "/service.log").size();
  ++starts_;
  if (auto e = child_.Start(argv, dir_ + "/service.log"); !e.empty()) return e;
  // A start under the sanitizers on a busy machine can take long; it is stuck only when its
  // log stops growing.
  if (!child_.WaitLog("Listening on", 60s, from, true)) return "the service did not start:\n" + Log().substr(from);
  // The TLS files are read after the listener is bound: wait for the first answer.
  Register r(port_, c_.tls ? pki_ : nullptr, 10s);
  Json answer;
  // Pinging stops early when the child has died, so a crash fails at once instead of after two
  // minutes.
  bool ok = WaitUntil(
      [&] {
        answer = r.Call("Ping", {{"Message", "up"}});
        return answer.contains("result") || !child_.Running();
      },
      120s);
  // A process that exited also ends the wait, so the answer is checked for a result too.
  if (!ok || !answer.contains("result"))
    return "the service does not answer: " + answer.dump() + "\n" + Log().substr(from);
  return {};
}

// ---- the test server ----

TestServer::TestServer(std::string dir, int port) : dir_(std::move(dir)), port_(port ? port : FreePort()) {
  // The port is fixed when the object is made, so Start after Kill listens on the same address the
  // service already has in its config.
  fs::create_directories(receipts());
  fs::create_directories(errors());
}

std::string TestServer::Start(const std::vector<std::string>& more) {
  std::vector<std::string> argv = {VarkollBin(),
                                   "-config=",
                                   "-log=-",
                                   "-log-level=5",
                                   "-mode=test-server",
                                   "-test-server-address=" + address(),
                                   "-test-server-receipts-dir=" + receipts(),
                                   "-test-server-errors-dir=" + errors()};
  argv.insert(argv.end(), more.begin(), more.end());
  std::string log = dir_ + "/test-server.log";
  size_t from = ReadFile(log).size();
  ++starts_;
  if (auto e = child_.Start(argv, log); !e.empty()) return e;
  // Only this start's log lines are searched; the log is appended to across restarts.
  if (!child_.WaitLog("starting test server on", 30s, from))
    return "the test server did not start:\n" + Log();
  // Listening follows the line: wait until a connection is taken.
  bool up = WaitUntil([&] {
    // Each probe uses a fresh socket, closed at once; a connect that succeeds shows the listener
    // accepts connections.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok || !child_.Running();
  });
  // A child that died also ends the probe loop, so Running is checked again here.
  if (!up || !child_.Running()) return "the test server does not listen:\n" + Log();
  return {};
}

// Walks the receipts directory, taking every file whose name ends in "." + suffix + ".json". Each
// parsed copy gets its path in "_path". A file that does not parse still yields an entry, carrying
// "_error", so it shows in counts and in failure messages. A missing directory gives an empty
// list.
std::vector<Json> TestServer::Copies(const std::string& suffix) const {
  std::vector<Json> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(receipts(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    const std::string want = "." + suffix + ".json";
    if (p.size() < want.size() || p.compare(p.size() - want.size(), want.size(), want) != 0) continue;
    try {
      Json j = Json::parse(ReadFile(p));
      j["_path"] = p;
      out.push_back(std::move(j));
    } catch (const std::exception& e) {
      out.push_back({{"_path", p}, {"_error", e.what()}});
    }
  }
  return out;
}

// Each regular file under the errors directory becomes one line of path and contents, so an empty
// result means the server wrote no error report.
std::vector<std::string> TestServer::ErrorReports() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(errors(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string() + ": " + ReadFile(it->path()));
  }
  return out;
}

// The emulated card takes its private key and the server's public key from the key set the test
// receipt server also uses, both hex-encoded.
std::vector<std::string> SignedDriveArgs() {
  const auto& k = test_receipt_server::DefaultKeySet();
  return {"--fiscal-applet",
          "--key-alg",
          "0",
          "--card-key",
          hex::Encode(k.CardPrivate),
          "--server-public",
          hex::Encode(k.ServerPublic)};
}

// ---- the store ----

std::string StoreQuery(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  // The store is opened read-only, next to the running service, and errors come back as text in
  // the result, not separately.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = std::string("open: ") + (h ? sqlite3_errmsg(h) : "?");
    sqlite3_close(h);
    return out;
  }
  // The busy timeout lets a read wait up to 10 seconds while the service holds a write lock.
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("prepare: ") + sqlite3_errmsg(h);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Columns are joined by single spaces, a NULL shows as "NULL", and each row ends with a
      // newline.
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += " ";
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += "\n";
    }
    if (rc != SQLITE_DONE) out += std::string("step: ") + sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Each line must yield table, id and state. A line that does not, such as an "open:" error, is
// dropped. So an unreadable store gives no rows, and the wait helpers go on waiting.
std::vector<StoreRow> StoreRows(const std::string& db) {
  std::vector<StoreRow> rows;
  std::istringstream in(
      StoreQuery(db, "SELECT tbl, CAST(id AS TEXT), CAST(f1 AS TEXT) FROM rec ORDER BY tbl, id"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    StoreRow r;
    if (l >> r.table >> r.id >> r.state) rows.push_back(r);
  }
  return rows;
}

}  // namespace varkoll::e2e
