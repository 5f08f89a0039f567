// The whole service through its executables: child processes stopped by their ids, the
// certificates made by the executable's own utility modes, the API service and the test
// receipt server as child processes, a cash register over mutual TLS, and the store file
// read back through a second read-only connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/harness.h"

namespace httplib {
class Client;
}

namespace varkoll::e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string VarkollBin();
std::string SourceDir();
using apitest::ReadFile;
using apitest::WriteFile;
// A fresh directory for the running test case.
std::string TempDir(const std::string& name);
// A free loopback port: bound, read back, released.
int FreePort();
// Polls ok until it holds or the limit passes; whether it held.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s);
// Polls ok until it holds, for as long as progress keeps changing: the limit starts again at
// each change of its value, so a slow machine that still gets work done is not cut short.
// Whether ok held.
bool WaitProgress(const std::function<bool()>& ok, const std::function<long long()>& progress,
                  std::chrono::milliseconds stall);

struct Ran {
  int exit = -1;  // exit status; 128 + the signal when a signal ended it
  std::string output;
};
// Runs argv (searched in PATH) with input on its standard input, waits for it and reaps it.
Ran Exec(const std::vector<std::string>& argv, const std::string& input = "");

// A child process with its standard output and error appended to a log file; stopped by its
// id (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }
  // Starts argv with extra environment entries ("NAME=value").
  std::string Start(const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& env = {});
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig) const;
  // Waits up to limit for the end; the exit status (128 + signal), or nullopt if it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // SIGKILL and reap.
  void Kill();
  // SIGTERM, up to 15 s, then SIGKILL; the exit status.
  std::optional<int> Stop();
  const std::string& log() const { return log_; }
  std::string Log() const { return ReadFile(log_); }
  // Waits until the log holds text after offset from (false when the process ended first).
  // whileGrowing: limit counts only while the log stands still.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 30s, size_t from = 0,
               bool whileGrowing = false);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_;
};

// The TLS directory and a client certificate, made by -op=tls-root, -op=tls-server and
// -op=tls-client of the executable (the PFX password on standard input), and the PEM form
// of the client pair for curl and the client library.
struct Pki {
  std::string tlsDir;
  std::string rootCrt;
  std::string clientPem;  // certificate and key
  std::string pfx;
  std::string password;
};
// Makes dir/tls and dir/<name>.pem for a client of common name cn; a failure's text in err.
Pki MakePki(const std::string& dir, const std::string& cn, std::string* err);
// One more client of the directory's root (days 0: valid for the years given).
std::string MakeClient(const Pki& pki, const std::string& dir, const std::string& name, const std::string& cn,
                       const std::string& password, std::string* err);

// A client pair of the directory's root whose validity ended yesterday (made with OpenSSL,
// since the utility modes make only valid ones); the PEM path, or empty with err set.
std::string MakeExpiredClient(const Pki& pki, const std::string& dir, const std::string& cn,
                              std::string* err);

// The JSON-RPC cash register over HTTPS with a client certificate (or plain HTTP), one
// keep-alive connection.
class Register {
 public:
  Register(int port, const Pki* pki, std::chrono::seconds timeout = 60s);
  ~Register();
  // The parsed answer; {"transport": <text>} when no answer came.
  Json Call(const std::string& method, const Json& params = Json::object());

 private:
  std::unique_ptr<httplib::Client> cli_;
  int id_ = 0;
};

// A sale of n items with contents that vary with tag (prices, names), receipt time t.
Json Sale(int n, int tag, const std::string& time);

// varkoll -mode=api as a child: config.ini written from ini, a store file of its own.
struct ApiConfig {
  std::string factoryID;
  std::vector<std::string> servers;  // fiscal server addresses in order
  std::string ini;                   // more INI text
  std::vector<std::string> args;     // more options
  int logLevel = 6;
  bool tls = true;
};
class ApiService {
 public:
  // dir holds the configuration, the store, the log and (with TLS) the Pki.
  ApiService(std::string dir, ApiConfig c, const Pki* pki);
  ~ApiService() { Stop(); }
  // Starts and waits for the first answer; the failure's text.
  std::string Start();
  std::optional<int> Stop() { return child_.Stop(); }
  void Kill() { child_.Kill(); }
  Child& child() { return child_; }
  int port() const { return port_; }
  std::string db() const { return dir_ + "/storage.db"; }
  std::string Log() const { return child_.Log(); }

 private:
  std::string dir_;
  ApiConfig c_;
  const Pki* pki_;
  int port_;
  Child child_;
  int starts_ = 0;
};

// varkoll -mode=test-server as a child on a port of its own, with its receipts and errors
// folders under dir.
class TestServer {
 public:
  explicit TestServer(std::string dir, int port = 0);
  ~TestServer() { Stop(); }
  std::string Start(const std::vector<std::string>& more = {});
  std::optional<int> Stop() { return child_.Stop(); }
  void Kill() { child_.Kill(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string receipts() const { return dir_ + "/receipts"; }
  std::string errors() const { return dir_ + "/errors"; }
  // The JSON copies of the accepted files, by file name suffix ("ef4", "etr", "etz").
  std::vector<Json> Copies(const std::string& suffix) const;
  // Every error report written.
  std::vector<std::string> ErrorReports() const;
  std::string Log() const { return child_.Log(); }

 private:
  std::string dir_;
  int port_;
  Child child_;
  int starts_ = 0;
};

// The emulator options (EmulatorOptions::extra_args) of a drive whose records the test
// server's built-in keys accept.
std::vector<std::string> SignedDriveArgs();

// The store read through a read-only sqlite3 connection: rows "table id state".
struct StoreRow {
  int table = 0;
  std::string id;
  std::string state;
};
std::vector<StoreRow> StoreRows(const std::string& db);
std::string StoreQuery(const std::string& db, const std::string& sql);

}  // namespace varkoll::e2e
