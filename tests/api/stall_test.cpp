// A client that stops inside its request gets its 400 after the read time-out (a body over
// the cap its 413 at once), and the connection is closed right after, not held through the
// keep-alive wait; over plain TCP and over TLS with a client certificate.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "api/harness.h"
#include "openssl/openssl.h"

namespace varkoll::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const char kFactoryID[] = "0102030405060708090a0b0c0d0e0f10ccdd";
constexpr auto kReadTimeout = std::chrono::milliseconds(300);
// Far below the 60 s keep-alive wait, far above the read time-out on a busy machine.
constexpr auto kPrompt = std::chrono::seconds(15);

// One client connection, plain or TLS, written to and read from by hand.
class Conn {
 public:
  Conn(int port, const Certs* certs, const std::pair<std::string, std::string>* client) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_ && certs != nullptr) ok_ = Handshake(*certs, *client);
  }
  ~Conn() {
    ssl_.reset();  // before the socket it uses
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  bool Send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_.get(), s.data(), int(s.size())) == int(s.size());
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Everything that arrives until the server ends the connection or the deadline passes.
  struct Got {
    std::string text;
    bool ended = false;
  };
  Got ReadToEnd(Clock::time_point deadline) {
    Got g;
    char buf[4096];
    while (!g.ended) {
      if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      }
      int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : int(::read(fd_, buf, sizeof buf));
      if (n > 0) {
        g.text.append(buf, size_t(n));
      } else if (!ssl_ || SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ) {
        g.ended = true;  // end of stream, close_notify or a reset
      }
    }
    return g;
  }
  // One answer with a Content-Length, read whole; empty when the connection ended first.
  std::string ReadAnswer(Clock::time_point deadline) {
    std::string text;
    for (;;) {
      size_t end = text.find("\r\n\r\n");
      size_t at = text.find("Content-Length: ");
      if (end != std::string::npos && at != std::string::npos && at < end &&
          text.size() >= end + 4 + std::stoul(text.substr(at + 16)))
        return text;
      if (Clock::now() >= deadline) return "";
      Got got = ReadToEnd(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
      text += got.text;
      if (got.ended) return "";
    }
  }

 private:
  bool Handshake(const Certs& certs, const std::pair<std::string, std::string>& client) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_.get(), client.first.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), client.second.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_.get(), certs.rootCrt.c_str(), nullptr) != 1)
      return false;
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    return ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_connect(ssl_.get()) == 1;
  }

  int fd_ = -1;
  bool ok_ = false;
  openssl::SSLCtx ctx_;
  openssl::SSLPtr ssl_;
};

const std::string kHead =
    "POST /rpc/api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Connection: keep-alive\r\n";
const std::string kPing = R"({"jsonrpc":"2.0","method":"Api.Ping","id":1})";

class Stalled : public ::testing::TestWithParam<bool> {
 protected:
  // One hierarchy for every case of the suite.
  static const Certs& TheCerts() {
    static const Certs certs = MakeCerts(TempDir());
    return certs;
  }
  static const std::pair<std::string, std::string>& TheClient() {
    static const auto client = TheCerts().Client("client", kFactoryID);
    return client;
  }
  void SetUp() override {
    api::HTTPSettings http = HTTP(tls(), kFactoryID);
    http.readTimeout = kReadTimeout;
    svc_.Start(api::ApiSettings{}, http, &TheCerts());
  }
  bool tls() const { return GetParam(); }
  std::unique_ptr<Conn> Connect() {
    return std::make_unique<Conn>(svc_.port(), tls() ? &TheCerts() : nullptr, tls() ? &TheClient() : nullptr);
  }

  Service svc_;
};

TEST_P(Stalled, ARequestThatStopsIsAnsweredAndClosed) {
  struct Case {
    const char* what;
    std::string sent;
    const char* status;
    const char* body;  // the answer's text
  } cases[] = {
      {"inside the headers", kHead + "Content-Le", "400", "400 Bad Request"},
      {"after the headers", kHead + "Content-Length: 100\r\n\r\n", "400", "bad request body"},
      {"mid-body", kHead + "Content-Length: 100\r\n\r\n" + kPing.substr(0, 20), "400", "bad request body"},
      {"mid-chunk", kHead + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + kPing.substr(0, 20), "400",
       "bad request body"},
      // Refused before its body is read: the body that may follow is never read either.
      {"with a length over the cap",
       kHead + "Content-Length: " + std::to_string(api::kMaxBodySize + 1) + "\r\n\r\n", "413",
       "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Connect();
    ASSERT_TRUE(conn->ok());
    auto sent = Clock::now();
    ASSERT_TRUE(conn->Send(c.sent));
    Conn::Got got = conn->ReadToEnd(sent + kPrompt);
    auto took = Clock::now() - sent;
    EXPECT_THAT(got.text, StartsWith("HTTP/1.1 " + std::string(c.status) + " "));
    EXPECT_THAT(got.text, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(got.text, HasSubstr("\r\n\r\n" + std::string(c.body)));
    EXPECT_TRUE(got.ended) << "the connection was still open " << kPrompt.count() << " s after the request";
    if (c.status == std::string("400")) {
      EXPECT_GE(took, kReadTimeout);
    }
  }
}

// A whole request on the same kind of connection keeps it open for the next one, and the
// service goes on serving after the stalled ones.
TEST_P(Stalled, AWholeRequestKeepsTheConnection) {
  {
    auto stalled = Connect();
    ASSERT_TRUE(stalled->ok());
    ASSERT_TRUE(stalled->Send(kHead + "Content-Length: 100\r\n\r\n{"));
    EXPECT_TRUE(stalled->ReadToEnd(Clock::now() + kPrompt).ended);
  }
  auto conn = Connect();
  ASSERT_TRUE(conn->ok());
  const std::string whole = kHead + "Content-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn->Send(whole));
    std::string text = conn->ReadAnswer(Clock::now() + kPrompt);
    ASSERT_FALSE(text.empty()) << "call " << i << " got no whole answer";
    EXPECT_THAT(text, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(text, HasSubstr("\"result\""));
    EXPECT_THAT(text, Not(HasSubstr("Connection: close")));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, Stalled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace varkoll::apitest
