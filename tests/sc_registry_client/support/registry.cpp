#include "sc_registry_client/support/registry.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varkoll::testing {

namespace gob = sc_registry_client::gob;

const gob::Type kCardRequest{"CardRequest", 65, {{"ATR", gob::Kind::kBool}, {"Command", gob::Kind::kBytes}}};
const gob::Type kCardResponse{
    "CardResponse", 66, {{"Response", gob::Kind::kBytes}, {"ErrorMessage", gob::Kind::kString}}};

namespace {

void Run(const std::string& cmd) {
  std::string quiet = cmd + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/varkoll-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  for (const char* name : {"root", "foreign"}) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + dir_ + "/" +
        name + ".key -out " + dir_ + "/" + name + ".crt -subj '/O=Varkoll Test/CN=" + name +
        " root' -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign");
  }
  root = {Slurp(dir_ + "/root.crt"), Slurp(dir_ + "/root.key")};
  foreignRoot = {Slurp(dir_ + "/foreign.crt"), Slurp(dir_ + "/foreign.key")};
  server = Issue("server", "/O=Varkoll Test/CN=registry", "IP:127.0.0.1,DNS:localhost", "root", false);
  otherHost = Issue("other", "/O=Varkoll Test/CN=other", "DNS:other.example", "root", false);
  foreignServer = Issue("fserver", "/O=Varkoll Test/CN=registry", "IP:127.0.0.1", "foreign", false);
  client = Issue("client", "/O=Varkoll Test/CN=terminal", "", "root", true);
}

CertKey TestPKI::Issue(const std::string& name, const std::string& subject, const std::string& san,
                       const std::string& ca, bool rsa) {
  std::string p = dir_ + "/" + name;
  if (rsa) {
    Run("openssl genrsa -traditional -out " + p + ".key 2048");
  } else {
    Run("openssl ecparam -name prime256v1 -genkey -noout -out " + p + ".key");
  }
  Run("openssl req -new -key " + p + ".key -out " + p + ".csr -subj '" + subject + "'");
  std::ofstream(p + ".ext") << (san.empty() ? "extendedKeyUsage=clientAuth\n"
                                            : "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  Run("openssl x509 -req -in " + p + ".csr -CA " + dir_ + "/" + ca + ".crt -CAkey " + dir_ + "/" + ca +
      ".key -CAcreateserial -days 2 -extfile " + p + ".ext -out " + p + ".crt");
  return {Slurp(p + ".crt"), Slurp(p + ".key")};
}

TestPKI::~TestPKI() { Run("rm -rf " + dir_); }

// --- the registry side ---

tl::expected<size_t, errors::Error> RegistrySession::Stream::Read(std::span<uint8_t> buf) {
  int n = SSL_read(ssl_, buf.data(), int(buf.size()));
  if (n > 0) return size_t(n);
  ERR_clear_error();
  return tl::unexpected(errors::ErrEOF);
}

errors::Error RegistrySession::Stream::Write(bytes::View data) {
  if (SSL_write(ssl_, data.data(), int(data.size())) != int(data.size())) {
    ERR_clear_error();
    return errors::Errorf("registry write failed");
  }
  return nullptr;
}

RegistrySession::RegistrySession(SSL* ssl) : ssl_(ssl), stream_(ssl), enc_(stream_), dec_(stream_) {}

bool RegistrySession::Ask(bool atr, const std::vector<uint8_t>& command, gob::Record* response) {
  if (enc_.Encode(kCardRequest, {atr, command})) return false;
  auto r = dec_.Decode(kCardResponse);
  if (!r) return false;
  *response = std::move(*r);
  return true;
}

std::string RegistrySession::ClientSubject() const {
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (!peer) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long n = BIO_get_mem_data(bio, &text);
  std::string out(text, size_t(n));
  BIO_free(bio);
  return out;
}

namespace {
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}
}  // namespace

RegistryStandIn::RegistryStandIn(const CertKey& server, const std::string& clientRoot, Script script)
    : script_(std::move(script)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  X509* cert = ReadCert(server.cert);
  BIO* kb = BIO_new_mem_buf(server.key.data(), int(server.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    throw std::runtime_error("stand-in certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  X509* root = ReadCert(clientRoot);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
  X509_free(root);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stand-in listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

void RegistryStandIn::Loop() {
  // A client that hangs up must not kill the test: SIGPIPE stays pending on this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (int index = 0; !stop_; index++) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      index--;
      continue;
    }
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshakes_++;
      RegistrySession session(ssl);
      script_(session, index);
      SSL_shutdown(ssl);
    } else {
      failures_++;
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    handled_++;
  }
}

void RegistryStandIn::WaitFor(int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (handled_ < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RegistryStandIn::~RegistryStandIn() {
  stop_ = true;
  thread_.join();
  close(listen_);
  SSL_CTX_free(ctx_);
}

}  // namespace varkoll::testing
