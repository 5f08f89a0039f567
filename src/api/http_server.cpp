/*
 * Builds the HTTP(S) JSON-RPC listener on top of httplib. Listen constructs a Server, which wraps
 * a plain or SSL httplib server, installs a queue of joined per-connection threads, and binds; the
 * caller may then call UseTLS and must then call Serve, which runs until Stop. Each request passes
 * PreRoute, which checks path, origin, cross-origin preflight, method and content type, before
 * Call streams the body up to kMaxBodySize and hands it to the Dispatcher. A request that cannot
 * be read is answered by CloseIfUnread, which also ends its connection. The client-certificate
 * check in VerifyClient reads the configured common name through a pointer that the SSL context
 * keeps to the Server's own copy of the settings.
 */
#include "api/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::api {
namespace {

// The content type of every refusal, and the fallback type of an answer CloseIfUnread rewrites.
constexpr const char kPlainText[] = "text/plain; charset=utf-8";

// One thread per connection. While kMaxConnections run, enqueue (and so the accept loop)
// waits for one to end. Every thread is joined, not detached: a thread still runs the
// libraries' thread-exit work (OpenSSL's) after its connection is done, and the process may
// end, and OpenSSL free what that work uses, as soon as Serve returns.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // Setup passes kMaxConnections as the cap.
  explicit ConnectionThreads(size_t cap) : cap_(cap) {}
  // Waits for every running connection and joins all threads before the queue is destroyed.
  ~ConnectionThreads() override { shutdown(); }
  // Finished threads are joined before waiting for a slot, so ended_ cannot keep growing while the
  // accept loop runs.
  void enqueue(std::function<void()> fn) override {
    JoinEnded();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return active_ < cap_; });
    ++active_;
    // The lock is held until the thread is in the list: its end moves it to ended_.
    auto it = running_.emplace(running_.end());
    try {
      *it = std::thread([this, it, fn = std::move(fn)]() mutable {
        fn();
        // Destroys the task and whatever it captured while the thread still counts as active, so
        // shutdown's wait covers that cleanup too.
        fn = nullptr;
        std::lock_guard<std::mutex> done(mu_);
        --active_;
        // Moves the node, with its std::thread, from running_ to ended_ under the lock. A later
        // JoinEnded joins it, which also waits for the thread's remaining exit work.
        ended_.splice(ended_.end(), running_, it);
        cv_.notify_all();
      });
    } catch (...) {
      running_.erase(it);
      --active_;
      throw;
    }
  }
  // Waits until every connection thread has counted itself out, then joins them all.
  void shutdown() override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return active_ == 0; });
    }
    JoinEnded();
  }

 private:
  // Takes the ended threads out under the lock but joins them outside it. A finishing thread needs
  // mu_ to splice itself, so joining while holding mu_ could block forever.
  void JoinEnded() {
    std::list<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended.swap(ended_);
    }
    for (std::thread& t : ended) t.join();
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  // running_ holds threads whose task is in progress; ended_ holds those that have finished but
  // are not yet joined.
  std::list<std::thread> running_, ended_;
};

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid input for std::tolower.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// Strips only spaces and tabs, the padding allowed around header list items.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string HostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// "host:port" split; the host may be bracketed.
tl::expected<std::pair<std::string, int>, errors::Error> SplitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return tl::unexpected(errors::Errorf("listen tcp: address %s: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int p = 0;
  // Five digits at most keeps std::stoi from overflowing, and p is assigned only after the digit
  // checks pass. "65536" is refused by the range test; an empty port or "8o" is refused before
  // conversion.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      (p = std::stoi(port)) > 65535)
    return tl::unexpected(errors::Errorf("listen tcp: address %s: invalid port", address));
  return std::make_pair(host, p);
}

// The cross-origin filter: the configured origin (or "*") may call from a web page.
class CORS {
 public:
  // origin_ is declared before all_, so it is already set when all_ reads it.
  explicit CORS(std::string origin) : origin_(std::move(origin)), all_(origin_ == "*") {}
  bool On() const { return !origin_.empty(); }
  // Compares case-insensitively. With the filter off (no configured origin), nothing is allowed,
  // so PreRoute refuses every request that carries an Origin header.
  bool Allowed(const std::string& origin) const { return On() && (all_ || Lower(origin) == Lower(origin_)); }

  // A preflight request: answered here.
  void Preflight(const httplib::Request& req, httplib::Response& res) const {
    logger::Tracef("[cors] Handler: Preflight request");
    // The Vary values are set before any check, so a cached refusal is also keyed on these request
    // headers.
    res.set_header("Vary", "Origin");
    res.set_header("Vary", "Access-Control-Request-Method");
    res.set_header("Vary", "Access-Control-Request-Headers");
    // A refused preflight still gets 204, but without Access-Control-Allow-Origin, so the browser
    // blocks the call.
    res.status = 204;
    std::string origin = req.get_header_value("Origin");
    std::string method = Upper(req.get_header_value("Access-Control-Request-Method"));
    if (origin.empty() || !Allowed(origin)) return;
    // The method was upper-cased first, so "post" passes.
    if (method != "POST" && method != "GET" && method != "OPTIONS") {
      logger::Tracef("[cors]   Preflight aborted: method '%s' not allowed", method);
      return;
    }
    std::string requested = req.get_header_value("Access-Control-Request-Headers");
    std::vector<std::string> headers;
    size_t start = 0;
    // Splits on commas. The <= also lets the last segment, or the whole text when it has no comma,
    // be read, and empty segments are dropped. For example, "Content-Type, X-Requested-With" gives
    // two names.
    while (start <= requested.size()) {
      size_t comma = requested.find(',', start);
      std::string h = Trim(std::string_view(requested).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!h.empty()) headers.push_back(h);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A single name outside the four allowed headers aborts the whole preflight.
    for (const auto& h : headers) {
      std::string l = Lower(h);
      if (l != "origin" && l != "accept" && l != "content-type" && l != "x-requested-with") {
        logger::Tracef("[cors]   Preflight aborted: headers '%v' not allowed", h);
        return;
      }
    }
    // A specific origin is echoed as the request sent it, not as configured.
    res.set_header("Access-Control-Allow-Origin", all_ ? "*" : origin);
    res.set_header("Access-Control-Allow-Methods", method);
    if (!headers.empty()) res.set_header("Access-Control-Allow-Headers", requested);
    // A page of any site must not call with the user's credentials.
    if (!all_) res.set_header("Access-Control-Allow-Credentials", "true");
    logger::Tracef("[cors]   Preflight response headers: origin %s, method %s", origin, method);
  }

  // The headers of an answer to a page of the allowed origin.
  void Actual(const httplib::Request& req, httplib::Response& res) const {
    logger::Tracef("[cors] Handler: Actual request");
    res.set_header("Vary", "Origin");
    std::string origin = req.get_header_value("Origin");
    if (origin.empty() || !Allowed(origin)) return;
    // Other methods get only the Vary header.
    if (req.method != "POST" && req.method != "GET" && req.method != "OPTIONS") return;
    res.set_header("Access-Control-Allow-Origin", all_ ? "*" : origin);
    res.set_header("Access-Control-Expose-Headers",
                   "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    if (!all_) res.set_header("Access-Control-Allow-Credentials", "true");
  }

 private:
  std::string origin_;
  bool all_;
};

// Where a TLS peer connects from, for the log.
std::string PeerOf(SSL* ssl) {
  // Gives "?" when the socket is unknown. An address family other than IPv4 or IPv6 yields ":0".
  int fd = ssl ? SSL_get_fd(ssl) : -1;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
  }
  return HostPort(ip, port);
}

// Reads only the first common-name entry. It gives "" when there is none or the UTF-8 conversion
// fails; the buffer OpenSSL allocates is freed here.
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return cn;
}

int ExIndex() {
  // The function-local static reserves one index, once and thread-safely. The constructor stores
  // the name pointer under it and VerifyClient reads it back.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Checks each certificate of the client's chain after OpenSSL's own verification: every one
// that is not self-issued must carry the configured common name, exactly.
int VerifyClient(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  const auto* want = ctx ? static_cast<const std::string*>(SSL_CTX_get_ex_data(ctx, ExIndex())) : nullptr;
  // OpenSSL's own verdict on this certificate is logged and kept.
  if (!ok) {
    logger::Warnf("TLS handshake error from %v: %v", PeerOf(ssl),
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    return 0;
  }
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // Without a configured name the chain is refused.
  if (cert == nullptr || want == nullptr) return 0;
  // A national root may sign the chain, but no client can prove a national leaf key.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    if (errors::Error err = uzdst_provider::CheckTLSKey(X509_get0_pubkey(cert))) {
      logger::Warnf("TLS handshake error from %v: %v", PeerOf(ssl), err);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // A self-issued certificate (subject equal to issuer), such as the root, skips the name check.
  // OpenSSL has already accepted it through ok.
  if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0) return 1;
  std::string cn = CommonName(cert);
  // Compared byte for byte, so letter case matters.
  if (cn != *want) {
    logger::Warnf("TLS handshake error from %v: %v", PeerOf(ssl),
                  fmt::Sprintf("client certificate CommonName mismatch: %v != %v", cn, *want));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Reads PEM blocks until the first one that fails, so blocks after an unreadable one are ignored.
std::vector<tlsmanager::X509Ptr> ReadCerts(bytes::View pem) {
  std::vector<tlsmanager::X509Ptr> certs;
  tlsmanager::ossl::Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return certs;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  // Reaching the end of the data leaves an error on the thread's OpenSSL queue; clearing it keeps
  // that error from showing up in later calls.
  ERR_clear_error();
  return certs;
}

class Server final : public HTTPServer {
 public:
  // s_ is initialized before the SSL setup callback runs, and it lives as long as the Server, so
  // the stored &s_.clientCommonName stays valid for every handshake.
  Server(const HTTPSettings& s, const Dispatcher& d) : s_(s), d_(d), cors_(s.corsOrigin) {
    if (s_.tls) {
      auto ssl = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        SSL_CTX_set_ex_data(&ctx, ExIndex(), &s_.clientCommonName);
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClient);
        // No authority until UseTLS brings the root.
        SSL_CTX_set_cert_store(&ctx, X509_STORE_new());
        return true;
      });
      // ssl_ is a non-owning view; svr_ owns the server.
      ssl_ = ssl.get();
      svr_ = std::move(ssl);
    } else {
      svr_ = std::make_unique<httplib::Server>();
    }
    Setup();
  }

  errors::Error Bind() {
    VK_TRY_ASSIGN(auto hp, SplitAddress(s_.address));
    if (!svr_->is_valid()) return errors::Errorf("listen tcp %s: cannot set up TLS", s_.address);
    // errno is cleared so that a bind failure that sets no errno is reported as EADDRINUSE.
    errno = 0;
    // The library's own options add SO_REUSEPORT, which would let a second service bind the
    // same port unnoticed; and its listen backlog of 5 drops connections under a burst.
    svr_->set_socket_options([this](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sock_ = sock;
    });
    // Port 0: httplib picks a free port and returns it, or a negative value on failure.
    if (hp.second == 0) {
      port_ = svr_->bind_to_any_port(hp.first);
      if (port_ < 0)
        return errors::Errorf("listen tcp %s: bind: %s", s_.address,
                              errors::ErrnoText(errno ? errno : EADDRINUSE));
    } else {
      if (!svr_->bind_to_port(hp.first, hp.second))
        return errors::Errorf("listen tcp %s: bind: %s", s_.address,
                              errors::ErrnoText(errno ? errno : EADDRINUSE));
      port_ = hp.second;
    }
    // Calling listen again on the bound socket raises the backlog to SOMAXCONN.
    if (sock_ >= 0 && ::listen(sock_, SOMAXCONN) != 0)
      return errors::Errorf("listen tcp %s: listen: %s", s_.address, errors::ErrnoText(errno));
    return nullptr;
  }

  int Port() const override { return port_; }

  // Installs the key pair, then builds a fresh store from every readable root.
  // SSL_CTX_set_cert_store frees the previous store, including the empty one set up in the
  // constructor.
  errors::Error UseTLS(const tlsmanager::X509KeyPair& pair, bytes::View rootPEM) override {
    if (ssl_ == nullptr) return errors::New("TLS is off");
    SSL_CTX* ctx = ssl_->ssl_context();
    VK_TRY(tlsmanager::UseKeyPair(ctx, pair));
    auto roots = ReadCerts(rootPEM);
    if (roots.empty())
      logger::Warnf(
          "the root certificate holds no readable certificate: every client certificate is refused");
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return tlsmanager::ossl::LastError("X509_STORE_new");
    for (auto& r : roots) {
      // A failed key check is only logged; the root is still added.
      if (errors::Error err = uzdst_provider::CheckCertificateKey(r.get()))
        logger::Warnf(
            "the root certificate's national key is refused (%v): every client certificate it issued is "
            "refused",
            err);
      X509_STORE_add_cert(store, r.get());
    }
    SSL_CTX_set_cert_store(ctx, store);
    return nullptr;
  }

  ~Server() override {
    // A listener bound but never served is closed here; Serve's end closes its own.
    if (!served_ && sock_ >= 0) ::close(sock_);
  }

  errors::Error Serve() override {
    // Set before listening, so the destructor leaves the socket to httplib from then on.
    served_ = true;
    if (!svr_->listen_after_bind()) return errors::New("the listener failed");
    return nullptr;
  }

  void Stop() override { svr_->stop(); }
  bool Running() const override { return svr_->is_running(); }

 private:
  void Setup() {
    // Each listen asks this factory for its own thread queue.
    svr_->new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
    svr_->set_tcp_nodelay(true);
    // No limit on requests per connection; an idle connection ends after the keep-alive time-out.
    svr_->set_keep_alive_max_count(std::numeric_limits<int>::max());
    svr_->set_keep_alive_timeout(kIOTimeoutSeconds);
    svr_->set_read_timeout(s_.readTimeout);
    svr_->set_write_timeout(kIOTimeoutSeconds);
    svr_->set_payload_max_length(kMaxBodySize);
    svr_->set_error_handler(httplib::Server::HandlerWithResponse(CloseIfUnread));
    svr_->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return PreRoute(req, res); });
    svr_->Post(kRPCPath, [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { Call(req, res, reader); });
  }

  static httplib::Server::HandlerResponse Refuse(httplib::Response& res, int status,
                                                 const std::string& text) {
    res.status = status;
    res.set_content(text, kPlainText);
    return httplib::Server::HandlerResponse::Handled;
  }

  // A request whose headers or body could not be read (bad, too large or stalled until the
  // read time-out) leaves the connection at an unknown point: it is answered, then closed,
  // so that a stalled client does not hold it through the keep-alive wait as well. The
  // library ends a connection whose answer body fails to go out, so the answer's text goes
  // out in full and is then reported as failed.
  static httplib::Server::HandlerResponse CloseIfUnread(const httplib::Request& req, httplib::Response& res) {
    // Only unreadable requests (400, 413, 414) are rewritten here; any other error keeps httplib's
    // default handling.
    if (res.status != 400 && res.status != 413 && res.status != 414)
      return httplib::Server::HandlerResponse::Unhandled;
    auto& request = const_cast<httplib::Request&>(req);
    request.headers.erase("Connection");
    // httplib decides from the request's Connection header whether to keep the connection, so
    // "close" ends it after the answer.
    request.set_header("Connection", "close");
    std::string text = !res.body.empty()   ? std::move(res.body)
                       : res.status == 414 ? "414 URI Too Long"
                       : res.status == 413 ? "413 Request Entity Too Large"
                                           : "400 Bad Request";
    std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type") : kPlainText;
    res.body.clear();
    res.headers.erase("Content-Type");
    // The provider writes the whole text and then returns false. httplib treats the body as failed
    // and drops the connection.
    res.set_content_provider(text.size(), type,
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(text.data() + offset, length);
                               return false;
                             });
    return httplib::Server::HandlerResponse::Handled;
  }

  // Everything decided before the body is read.
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res) const {
    // Runs before the body is read, in this order: path, origin, preflight, method, content type.
    if (req.path != kRPCPath) return Refuse(res, 404, "404 page not found\n");
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      // A page of another site must not reach the drives, whatever it sends.
      if (!cors_.Allowed(origin)) return Refuse(res, 403, "rpc: origin not allowed: " + origin);
    }
    if (cors_.On()) {
      // Only an OPTIONS request carrying Access-Control-Request-Method is a preflight; any other
      // OPTIONS falls through to the 405.
      if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
        cors_.Preflight(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      // The cross-origin headers are added here and stay on the response even if a later check
      // refuses it.
      cors_.Actual(req, res);
    }
    if (req.method != "POST") return Refuse(res, 405, "rpc: POST method required, received " + req.method);
    std::string type = req.get_header_value("Content-Type");
    // Parameters after ';' are ignored, so "application/json; charset=utf-8" passes. A request
    // with no Content-Type passes too.
    if (size_t semi = type.find(';'); semi != std::string::npos) type = type.substr(0, semi);
    if (!type.empty() && Lower(type) != "application/json")
      return Refuse(res, 415, "rpc: unrecognized Content-Type: " + type);
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void Call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const {
    std::string body;
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t n) {
      // The cap is also enforced while streaming. For example, with 10 bytes of room left, a
      // 20-byte chunk stops the read.
      if (body.size() + n > kMaxBodySize) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    // httplib may already have set 413 from the declared length. The 413 here also makes
    // CloseIfUnread close the connection.
    if (tooLarge || res.status == 413) {
      // The rest of the body is never read: CloseIfUnread ends the connection.
      Refuse(res, 413, "request body too large");
      return;
    }
    if (!ok) {
      Refuse(res, 400, "bad request body");
      return;
    }
    // The peer address as host:port, with IPv6 bracketed, for the dispatcher.
    CallContext ctx{HostPort(req.remote_addr, req.remote_port)};
    Dispatcher::Response r = d_.Handle(ctx, body);
    // The HTTP status is 200 whatever the dispatcher answers. An empty answer body sends no
    // content.
    res.status = 200;
    if (r.called) res.set_header("x-content-type-options", "nosniff");
    if (!r.body.empty()) res.set_content(r.body, "application/json; charset=utf-8");
  }

  HTTPSettings s_;
  const Dispatcher& d_;
  CORS cors_;
  std::unique_ptr<httplib::Server> svr_;
  httplib::SSLServer* ssl_ = nullptr;
  int port_ = 0;
  int sock_ = -1;
  // Atomic because Serve may run on another thread than the one that destroys the Server.
  std::atomic<bool> served_{false};
};

}  // namespace

tl::expected<std::unique_ptr<HTTPServer>, errors::Error> Listen(const HTTPSettings& s, const Dispatcher& d) {
  auto server = std::make_unique<Server>(s, d);
  // A failed bind destroys the server, and its destructor closes any socket already bound.
  VK_TRY(server->Bind());
  return std::unique_ptr<HTTPServer>(std::move(server));
}

}  // namespace varkoll::api
