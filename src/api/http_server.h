// The HTTP(S) side of the JSON-RPC service: the listener, the path "/rpc/api", the checks
// made before a body is read (method, content type, origin, size), the cross-origin filter,
// and TLS with required client certificates issued by the root and carrying the configured
// common name. One thread per connection, at most kMaxConnections at once; a request that
// cannot be read whole is answered and its connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/jsonrpc.h"
#include "bytes/bytes.h"
#include "errors/errors.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::api {

inline constexpr size_t kMaxBodySize = 8 << 20;
inline constexpr size_t kMaxConnections = 256;
inline constexpr int kIOTimeoutSeconds = 60;
inline constexpr const char kRPCPath[] = "/rpc/api";

struct HTTPSettings {
  std::string address;           // "host:port"; port 0 picks a free one
  bool tls = true;               // HTTPS with client certificates, else plain HTTP
  std::string corsOrigin;        // the filter is on when set; "*" allows every origin
  std::string clientCommonName;  // what every non-self-issued client certificate must carry
  // How long a request's headers or body may stall; a test lowers it.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(kIOTimeoutSeconds);
};

class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  // The bound port.
  virtual int Port() const = 0;
  // Puts the server pair and the authorities (every certificate block of rootPEM) into the
  // TLS settings (HTTPS only). A root text without a readable certificate leaves no
  // authority: every client is refused.
  virtual errors::Error UseTLS(const tlsmanager::X509KeyPair& pair, bytes::View rootPEM) = 0;
  // Serves until Stop; fails when the listener fails.
  virtual errors::Error Serve() = 0;
  virtual void Stop() = 0;
  // Whether Serve is accepting connections.
  virtual bool Running() const = 0;
};

// Binds the listener; the dispatcher must outlive the server.
tl::expected<std::unique_ptr<HTTPServer>, errors::Error> Listen(const HTTPSettings& s, const Dispatcher& d);

}  // namespace varkoll::api
