// Test helpers of the API service: outside programs (curl, openssl) run by their id, a
// private certificate hierarchy made with the openssl tool, and the service served
// in-process on a port of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http_server.h"
#include "api/jsonrpc.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::apitest {

struct ProgramResult {
  int exit = -1;       // exit status, or -1 when it did not end normally
  std::string output;  // standard output and standard error
};
// Runs argv (looked up in PATH), waits for it and reaps it.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// A fresh directory under the test temporary directory.
std::string TempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The files of a root and of pairs it issued, made with the openssl tool.
struct Certs {
  std::string dir;
  std::string rootCrt, rootKey;      // the authority
  std::string serverCrt, serverKey;  // names 127.0.0.1
  // A client pair with the given common name, issued by this root (or by other when set).
  std::pair<std::string, std::string> Client(const std::string& name, const std::string& cn,
                                             const Certs* other = nullptr) const;
  // The server pair as the TLS manager reads it from dir.
  tlsmanager::X509KeyPair Pair() const;
  std::string RootPEM() const;
};
Certs MakeCerts(const std::string& dir);

struct CurlResult {
  int exit = -1;
  int status = 0;  // 0: no HTTP status (a refused handshake)
  std::string headers;
  std::string body;
  // The value of a header (first one, name case-insensitive), empty when absent.
  std::string Header(const std::string& name) const;
};
// curl with the given options against url; the body goes to a file, the status to stdout.
CurlResult Curl(const std::string& url, const std::vector<std::string>& options);

// The service in-process: the real Api, dispatcher and HTTP(S) layer.
class Service {
 public:
  // tls: HTTPS with certs (whose server pair and root it uses).
  void Start(api::ApiSettings settings, api::HTTPSettings http, const Certs* certs = nullptr);
  ~Service() { Stop(); }
  void Stop();
  int port() const { return server_ ? server_->Port() : 0; }
  std::string URL() const;
  api::Api& api() { return *api_; }
  const api::Dispatcher& dispatcher() const { return dispatcher_; }

 private:
  bool tls_ = false;
  std::unique_ptr<api::Api> api_;
  api::Dispatcher dispatcher_;
  std::unique_ptr<api::HTTPServer> server_;
  std::thread thread_;
};

// HTTP settings on a free loopback port.
api::HTTPSettings HTTP(bool tls, const std::string& commonName = "", const std::string& corsOrigin = "");

// curl options that post body as JSON.
std::vector<std::string> PostJSON(const std::string& body);

}  // namespace varkoll::apitest
