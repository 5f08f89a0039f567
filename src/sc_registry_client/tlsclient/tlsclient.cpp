/*
 * Builds the client side of the TLS link to the registry on OpenSSL. X509KeyPair parses the client
 * chain and key, and NewConfig turns them into a shared SSL_CTX that trusts only the given roots.
 * Dial resolves the address, opens a keep-alive TCP socket, binds a new SSL object to it with the
 * peer name to match, and runs the handshake. The returned Conn reads and writes through that SSL
 * object until Close. Calls that can write to the socket run under NoSigpipe, and OpenSSL failures
 * become errors through SSLError and OpenSSLError.
 */
#include "sc_registry_client/tlsclient/tlsclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "errors/result.h"
#include "fileio/fileio.h"
#include "netio/netio.h"
#include "openssl/openssl.h"
#include "openssl/pem_files.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::sc_registry_client::tlsclient {

namespace {

// --- OpenSSL results, mapped in one place ---

errors::Error OpenSSLError(std::string_view what) {
  // The queued reasons are joined into one text. An empty queue still yields an error, worded as
  // unknown.
  const std::string reasons = openssl::DrainReasons();
  return errors::Errorf("tls: %s: %s", what, reasons.empty() ? "unknown error" : reasons);
}

// The failure of an SSL_read, SSL_write or SSL_connect that returned ret.
errors::Error SSLError(SSL* ssl, int ret, std::string_view op) {
  // errno is saved before SSL_get_error and the ERR calls can change it, so a socket failure
  // reports the errno of the failed read, write or connect.
  int saved = errno;
  switch (SSL_get_error(ssl, ret)) {
    // A TLS close from the peer is the normal end of stream, mapped to ErrEOF so that readers can
    // stop cleanly.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return errors::ErrEOF;
    case SSL_ERROR_SYSCALL:
      // A syscall failure with nothing on OpenSSL's queue is a plain socket problem. errno 0 means
      // the connection ended mid-stream; otherwise the saved errno is reported.
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        return saved == 0 ? errors::ErrUnexpectedEOF : errors::FromErrno(saved, std::string(op));
      }
      return OpenSSLError(op);
    default:
      return OpenSSLError(op);
  }
}

// Blocks SIGPIPE for the current thread while OpenSSL writes to a socket the peer may have
// closed, and swallows a SIGPIPE that this raised, so that the process lives on.
class NoSigpipe {
 public:
  // It records whether SIGPIPE was already pending before blocking it. The destructor then removes
  // only a SIGPIPE raised while the guard was held.
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // A zero timeout makes sigtimedwait take the pending SIGPIPE off at once. It must be
        // consumed before the old mask returns, or unblocking would deliver it.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

// --- PEM ---

using openssl::Bio;

Bio MemBio(bytes::View data) {
  // The length is capped at INT_MAX because BIO_new_mem_buf takes an int. The BIO reads the
  // caller's bytes in place, so data must outlive it.
  return Bio(BIO_new_mem_buf(data.data(), int(std::min<size_t>(data.size(), INT_MAX))));
}

// Never ask for a password: an encrypted key simply does not parse.
int NoPassword(char*, int, int, void*) { return -1; }

// Reads certificates one after another until the first block that does not parse. The error that
// ends the loop is cleared, so text with no certificate simply gives an empty list.
std::vector<std::shared_ptr<X509>> ReadCertificates(bytes::View pem) {
  std::vector<std::shared_ptr<X509>> out;
  Bio bio = MemBio(pem);
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr);
    if (!cert) break;
    out.emplace_back(cert, X509_free);
  }
  ERR_clear_error();
  return out;
}

// --- TCP ---

struct HostPort {
  std::string host, port;
};

// Splits at the last colon. A bracketed host loses its brackets, so "[::1]:443" gives host "::1"
// and port "443". An unbracketed host that holds a colon is refused.
tl::expected<HostPort, errors::Error> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return tl::unexpected(errors::Errorf("address %s: %s", addr, why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

using Socket = fileio::Fd;

errors::Error KeepAlive(int fd) {
  // The same kKeepAliveSeconds serves as the idle time and the probe interval. With 9 probes, a
  // silent peer is dropped after about 15 + 9 × 15 = 150 seconds.
  const int on = 1, idle = kKeepAliveSeconds, count = 9;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return errors::FromErrno(errno, "setsockopt");
  }
  return nullptr;
}

tl::expected<Socket, errors::Error> DialTCP(std::string_view address, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Every resolved address is tried in turn, and the first one that connects is kept.
  if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list); rc != 0) {
    return tl::unexpected(errors::Errorf("dial tcp: lookup %s: %s", hp.host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  // last starts as ECONNREFUSED so the final message always has an errno to show. After any
  // failure it holds the errno of the latest failed socket or connect.
  int last = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Socket s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.Get() < 0) {
      last = errno;
      continue;
    }
    int rc;
    do {
      rc = connect(s.Get(), ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      last = errno;
      continue;
    }
    // A keep-alive failure ends the dial at once instead of moving on to the next address.
    if (auto err = KeepAlive(s.Get())) return tl::unexpected(err);
    return s;
  }
  return tl::unexpected(errors::Errorf("dial tcp %s: connect: %s", address, errors::ErrnoText(last)));
}

// A literal address in either family is matched as an IP address, not as a name.
bool IsIP(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// What the registry's certificate must be valid for: the dialled IP address or host name,
// matched against its subject alternative names only.
errors::Error ExpectPeer(SSL* ssl, const std::string& host) {
  // The settings go into this connection's own verify parameters, so the shared context is not
  // changed for other dials.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIP(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return OpenSSLError("set peer address");
    return nullptr;
  }
  // Without partial wildcards, a pattern such as "reg*.example" does not match.
  // NEVER_CHECK_SUBJECT keeps the subject CN from being used even when the certificate has no DNS
  // names.
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // SNI is sent only for names, because IP hosts return from the branch above.
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return OpenSSLError("set peer name");
  }
  return nullptr;
}

}  // namespace

// The key is checked against the first certificate only. The other certificates follow it as the
// chain.
tl::expected<KeyPair, errors::Error> X509KeyPair(bytes::View certPEM, bytes::View keyPEM) {
  KeyPair pair;
  pair.chain = ReadCertificates(certPEM);
  if (pair.chain.empty()) {
    return tl::unexpected(errors::Errorf("tls: failed to find any PEM data in certificate input"));
  }
  VK_TRY_ASSIGN(openssl::PKey key, openssl::ReadPrivateKeyPEM(keyPEM));
  // Ownership moves from the PKey wrapper into the shared_ptr, which frees the key with
  // EVP_PKEY_free.
  pair.key.reset(key.release(), EVP_PKEY_free);
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return tl::unexpected(errors::Errorf("tls: private key does not match public key"));
  }
  return pair;
}

tl::expected<Config, errors::Error> NewConfig(const KeyPair& pair, bytes::View rootPEM) {
  // Both parts are checked before any provider work, so an empty KeyPair fails with one plain
  // message.
  if (pair.chain.empty() || !pair.key) return tl::unexpected(errors::Errorf("tls: no client certificate"));
  // The registry's chain may carry national signatures; our own key must sign the handshake.
  VK_TRY(uzdst_provider::LoadDefault());
  VK_TRY(uzdst_provider::CheckTLSKey(pair.key.get()));
  Config c;
  // Copies of a Config share this context, and each Dial makes its own SSL object from it.
  c.ctx_.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX* ctx = c.ctx_.get();
  if (!ctx) return tl::unexpected(OpenSSLError("new context"));
  // TLS 1.2 is the lowest version allowed. The leaf certificate and key go in first, then the
  // chain certificates from index 1 in order.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, pair.chain.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1;
  for (size_t i = 1; ok && i < pair.chain.size(); i++)
    ok = SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) == 1;
  if (!ok) return tl::unexpected(OpenSSLError("client certificate"));
  // A new context's store is empty: the system's roots are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Roots that come after the first unparsable block in rootPEM are not loaded (see
  // ReadCertificates).
  for (const auto& root : ReadCertificates(rootPEM)) {
    // OpenSSL would only say later that no issuer was found; say why now.
    if (auto err = uzdst_provider::CheckCertificateKey(root.get())) {
      return tl::unexpected(errors::Errorf("tls: root certificate: %s", err.Text()));
    }
    X509_STORE_add_cert(store, root.get());
  }
  ERR_clear_error();
  // SSL_VERIFY_PEER with no callback makes the handshake fail whenever the registry's chain does
  // not verify against this store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A registry that drops the TCP connection without a TLS close ends the stream too.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return c;
}

tl::expected<std::unique_ptr<Conn>, errors::Error> Dial(std::string_view address, const Config& config) {
  VK_TRY_ASSIGN(auto hp, SplitHostPort(address));
  VK_TRY_ASSIGN(auto sock, DialTCP(address, hp));
  openssl::SSLPtr owned(SSL_new(config.ctx()));
  if (!owned) return tl::unexpected(OpenSSLError("new connection"));
  SSL* ssl = owned.get();
  // The Conn takes the socket and the SSL object before any further step, so every early return
  // below releases both through it.
  std::unique_ptr<Conn> conn(new Conn(std::move(sock), std::move(owned)));
  // The SSL object reads and writes this descriptor directly, while fd_ keeps owning it.
  if (SSL_set_fd(ssl, conn->fd_.Get()) != 1) return tl::unexpected(OpenSSLError("set socket"));
  if (auto err = ExpectPeer(ssl, hp.host)) return tl::unexpected(err);
  NoSigpipe guard;
  int ret = SSL_connect(ssl);
  if (ret != 1) {
    // SSL_connect reports only a generic failure. The verify result is checked first so that a
    // certificate problem is reported with its own reason.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return tl::unexpected(
          errors::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)));
    }
    return tl::unexpected(SSLError(ssl, ret, "handshake"));
  }
  return conn;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (ssl_) {
    NoSigpipe guard;
    // The TLS close is sent only after a finished handshake. The SSL object is freed before fd_ is
    // reset because it uses that descriptor.
    if (SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
    ssl_.reset();
    ERR_clear_error();
  }
  fd_.Reset();
}

tl::expected<size_t, errors::Error> Conn::Read(std::span<uint8_t> buf) {
  // After Close, ssl_ is empty and reads fail with EBADF.
  if (!ssl_) return tl::unexpected(errors::FromErrno(EBADF, "read"));
  NoSigpipe guard;
  // One call may return fewer bytes than asked for. The size is capped at INT_MAX because SSL_read
  // takes an int.
  int n = SSL_read(ssl_.get(), buf.data(), int(std::min<size_t>(buf.size(), INT_MAX)));
  // Zero is never returned as a count: a clean close arrives as ErrEOF through SSLError.
  if (n <= 0) return tl::unexpected(SSLError(ssl_.get(), n, "read"));
  return size_t(n);
}

errors::Error Conn::Write(bytes::View data) {
  if (!ssl_) return errors::FromErrno(EBADF, "write");
  NoSigpipe guard;
  // Writes in chunks of at most INT_MAX bytes, moving past each accepted count until everything is
  // sent or a write fails.
  while (!data.empty()) {
    int n = SSL_write(ssl_.get(), data.data(), int(std::min<size_t>(data.size(), INT_MAX)));
    if (n <= 0) return SSLError(ssl_.get(), n, "write");
    data = data.subspan(size_t(n));
  }
  return nullptr;
}

std::vector<std::string> Conn::PeerSubjects() const {
  std::vector<std::string> out;
  // With no connection, or no certificates from the peer, the list is empty.
  STACK_OF(X509)* chain = ssl_ ? SSL_get_peer_cert_chain(ssl_.get()) : nullptr;
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) break;
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(sk_X509_value(chain, i)), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* text = nullptr;
    // The text is copied into the string before the BIO is freed at the end of the iteration.
    long n = BIO_get_mem_data(bio.get(), &text);
    out.emplace_back(text, size_t(n));
  }
  return out;
}

// Returns false after Close as well as before the handshake.
bool Conn::HandshakeComplete() const { return ssl_ && SSL_is_init_finished(ssl_.get()); }

}  // namespace varkoll::sc_registry_client::tlsclient
