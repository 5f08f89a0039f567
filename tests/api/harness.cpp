/*
 * Runs outside programs with their standard output and error captured to a file, and builds a
 * throwaway certificate authority with server and client pairs by running the openssl tool. It
 * drives curl to collect an HTTP status, headers and body, and serves the real API in-process on a
 * background thread. RunProgram sits under MustRun, Issue, MakeCerts and Curl. TempDir gives each
 * caller a directory of its own through a process-wide counter. Service::Start must run before URL
 * or port give a real address, and Stop, also run by the destructor, stops the server, joins the
 * thread and only then drops the server.
 */
#include "api/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "api/methods.h"

// Passed to posix_spawnp so the child gets the same environment as the test process.
extern char** environ;

namespace varkoll::apitest {

// argv must hold at least the program name: argv[0] is both the name looked up in PATH and the
// name in the failure text.
ProgramResult RunProgram(const std::vector<std::string>& argv) {
  // Shared by every thread, so concurrent calls never pick the same file name, even before the
  // fresh TempDir below is counted in.
  static std::atomic<int> seq{0};
  std::string out = TempDir() + "/out" + std::to_string(seq++);
  std::vector<char*> cargv;
  // The pointers stay valid while argv is untouched; the const_cast only satisfies posix_spawn's
  // char* const[] parameter.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // exec-style argument arrays must end with a null pointer.
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A program that reads input sees end-of-file at once instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so this dup2 must follow the open: stderr then shares the same
  // file, and both streams end up in output.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  // The child has already applied the actions, so they can be released straight after the spawn.
  posix_spawn_file_actions_destroy(&fa);
  ProgramResult r;
  if (rc != 0) {
    // exit stays -1; MustRun turns this into an exception carrying this text.
    r.output = "cannot start " + argv[0];
    return r;
  }
  int status = 0;
  // Retries only when a signal interrupted the wait, so the child is still reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1, the same value as a program that never started.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after the child is reaped, so everything it wrote is in the file.
  r.output = ReadFile(out);
  return r;
}

// The name joins TMPDIR (or /tmp), the pid and a counter: the third call in process 4242 gives
// /tmp/varkoll-api-4242-2. Parents are created, and the directory is not removed afterwards.
std::string TempDir() {
  static std::atomic<int> seq{0};
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base ? base : "/tmp") + "/varkoll-api-" + std::to_string(getpid()) + "-" +
                    std::to_string(seq++);
  std::filesystem::create_directories(dir);
  return dir;
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty string, which
// Curl relies on when curl wrote no body.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates any earlier content; write failures are not reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

namespace {

// A non-zero exit, including -1 for a program that never started or was killed, becomes an
// exception with the captured output.
void MustRun(const std::vector<std::string>& argv) {
  ProgramResult r = RunProgram(argv);
  if (r.exit != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

// A key and a certificate for cn signed by the root of dir.
void Issue(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext,
           const std::string& caCrt, const std::string& caKey) {
  // The file names come from name alone, so issuing the same name twice in one dir overwrites the
  // earlier pair.
  std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr",
              crt = dir + "/" + name + ".crt";
  std::string extFile = dir + "/" + name + ".ext";
  // The extensions reach openssl x509 as a file through -extfile.
  WriteFile(extFile, ext);
  // A P-256 key stored without a passphrase (-nodes), and a request whose subject is cn with
  // O=Test.
  MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key, "-out", csr, "-subj", "/CN=" + cn + "/O=Test"});
  // The serial falls in 2..1000001, and the certificate is valid for two days like the root.
  MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", caCrt, "-CAkey", caKey, "-set_serial",
           std::to_string(std::rand() % 1000000 + 2), "-out", crt, "-days", "2", "-extfile", extFile});
}

}  // namespace

// The root is self-signed and marked as a critical CA. Its paths are set here by hand and must
// match the names Issue writes. Any openssl failure throws through MustRun.
Certs MakeCerts(const std::string& dir) {
  Certs c;
  c.dir = dir;
  c.rootCrt = dir + "/root.crt";
  c.rootKey = dir + "/root.key";
  MustRun({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           c.rootKey,
           "-out",
           c.rootCrt,
           "-days",
           "2",
           "-subj",
           "/CN=Test Root/O=Test",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=keyCertSign,digitalSignature"});
  Issue(dir, "server", "server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", c.rootCrt,
        c.rootKey);
  // These paths follow Issue's naming for "server".
  c.serverCrt = dir + "/server.crt";
  c.serverKey = dir + "/server.key";
  return c;
}

std::pair<std::string, std::string> Certs::Client(const std::string& name, const std::string& cn,
                                                  const Certs* other) const {
  // With other set, that root signs, but the files still land in this dir, so name must not clash
  // with this root's own files.
  const Certs& ca = other ? *other : *this;
  Issue(dir, name, cn, "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n", ca.rootCrt, ca.rootKey);
  return {dir + "/" + name + ".crt", dir + "/" + name + ".key"};
}

// Failures from the TLS manager are thrown with their text, so callers can use the pair directly.
tlsmanager::X509KeyPair Certs::Pair() const {
  auto m = tlsmanager::NewTLSManager(dir);
  if (!m) throw std::runtime_error(m.error().Text());
  auto pair = (*m)->GetServerX509KeyPair();
  if (!pair) throw std::runtime_error(pair.error().Text());
  return std::move(*pair);
}

// Empty when rootCrt cannot be read.
std::string Certs::RootPEM() const { return ReadFile(rootCrt); }

// Lines without a colon, such as the status line, are skipped, and the first matching line wins.
// Only leading spaces and trailing CR/LF are removed: "Content-Type: application/json\r" gives
// "application/json".
std::string CurlResult::Header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line;
  // Goes through unsigned char because std::tolower is undefined for negative char values.
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) != lower(name)) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  }
  return "";
}

CurlResult Curl(const std::string& url, const std::vector<std::string>& options) {
  // Each call gets its own directory, so the body and headers of one call never mix with
  // another's.
  std::string dir = TempDir();
  std::vector<std::string> argv = {"curl",        "-sS", "--max-time",     "60", "-o",
                                   dir + "/body", "-D",  dir + "/headers", "-w", "%{http_code}"};
  // Caller options come after the fixed ones and before the url.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  ProgramResult r = RunProgram(argv);
  CurlResult c;
  c.exit = r.exit;
  // The status is the last three characters of the output (after any error text).
  if (r.output.size() >= 3) c.status = std::atoi(r.output.substr(r.output.size() - 3).c_str());
  // Either file may be missing after a failed call; ReadFile then gives an empty string.
  c.headers = ReadFile(dir + "/headers");
  c.body = ReadFile(dir + "/body");
  return c;
}

api::HTTPSettings HTTP(bool tls, const std::string& commonName, const std::string& corsOrigin) {
  api::HTTPSettings s;
  // Port 0 lets the system choose a free port, which port() reads back once the service listens.
  s.address = "127.0.0.1:0";
  s.tls = tls;
  s.corsOrigin = corsOrigin;
  s.clientCommonName = commonName;
  return s;
}

std::vector<std::string> PostJSON(const std::string& body) {
  // --data-binary sends the body bytes unchanged and makes curl use POST.
  return {"-H", "Content-Type: application/json", "--data-binary", body};
}

// The ASSERT macros return early from this void method, leaving a partly started Service; Stop and
// the destructor cope because they check server_ and the thread.
void Service::Start(api::ApiSettings settings, api::HTTPSettings http, const Certs* certs) {
  tls_ = http.tls;
  auto a = api::NewApi(std::move(settings));
  ASSERT_TRUE(a.has_value());
  api_ = std::move(*a);
  // Methods are registered before Listen receives the dispatcher.
  api::RegisterMethods(dispatcher_, *api_);
  // An empty address falls back to a free loopback port.
  if (http.address.empty()) http.address = "127.0.0.1:0";
  auto s = api::Listen(http, dispatcher_);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  server_ = std::move(*s);
  if (tls_) {
    ASSERT_NE(certs, nullptr);
    const std::string root = certs->RootPEM();
    // UseTLS reports success with an empty error, hence ASSERT_FALSE; the root PEM is passed as
    // raw bytes.
    ASSERT_FALSE(server_->UseTLS(certs->Pair(),
                                 bytes::View(reinterpret_cast<const uint8_t*>(root.data()), root.size())));
  }
  // Serve blocks on this thread until Stop.
  thread_ = std::thread([this] { server_->Serve(); });
  // Stop only takes effect once the server runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Fails the test if the server is still not running after the ten-second wait.
  ASSERT_TRUE(server_->Running());
}

// The server is stopped, then the thread joined, then the server destroyed; destroying it first
// would pull the object out from under a running Serve. A second call, or a call without Start,
// does nothing harmful.
void Service::Stop() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string Service::URL() const {
  // With no server running, port() is 0, so the URL names port 0.
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + api::kRPCPath;
}

}  // namespace varkoll::apitest
