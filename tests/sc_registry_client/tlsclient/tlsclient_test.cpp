#include "sc_registry_client/tlsclient/tlsclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include "sc_registry_client/support/registry.h"
#include "support/national_pki.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::sc_registry_client::tlsclient {
namespace {

using testing::CertKey;
using testing::RegistrySession;
using testing::RegistryStandIn;

bytes::View V(const std::string& s) {
  return bytes::View(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class TLSClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPKI(); }
  static void TearDownTestSuite() { delete pki_; }

  Config ClientConfig(const std::string& root) {
    auto pair = X509KeyPair(V(pki_->client.cert), V(pki_->client.key));
    EXPECT_TRUE(pair) << pair.error().Text();
    auto c = NewConfig(*pair, V(root));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  static testing::TestPKI* pki_;
};
testing::TestPKI* TLSClient::pki_ = nullptr;

TEST_F(TLSClient, MutualHandshakeAndRecordsBothWays) {
  std::string seen;
  gob::Record answer;
  RegistryStandIn registry(pki_->server, pki_->root.cert, [&](RegistrySession& s, int) {
    seen = s.ClientSubject();
    s.Ask(true, {}, &answer);
  });
  Config config = ClientConfig(pki_->root.cert);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = Dial(host + ":" + std::to_string(registry.Port()), config);
    ASSERT_TRUE(conn) << host << ": " << conn.error().Text();
    EXPECT_TRUE((*conn)->HandshakeComplete());
    // The stand-in sends its chain up to the root, leaf first.
    EXPECT_EQ((*conn)->PeerSubjects(),
              (std::vector<std::string>{"CN=registry,O=Varkoll Test", "CN=root root,O=Varkoll Test"}));

    gob::Decoder dec(**conn);
    auto req = dec.Decode(testing::kCardRequest);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(std::get<bool>((*req)[0]), true);
    gob::Encoder enc(**conn);
    ASSERT_FALSE(enc.Encode(testing::kCardResponse, {bytes::Bytes{0x3b, 0x02}, std::string()}));
    auto end = dec.Decode(testing::kCardRequest);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), errors::ErrEOF) << "the registry ends the stream";
  }
  registry.WaitFor(2);
  EXPECT_EQ(seen, "CN=terminal,O=Varkoll Test");
  EXPECT_EQ(std::get<bytes::Bytes>(answer[0]), (bytes::Bytes{0x3b, 0x02}));
}

TEST_F(TLSClient, SetsTCPKeepAlive) {
  RegistryStandIn registry(pki_->server, pki_->root.cert, [](RegistrySession&, int) {});
  auto conn = Dial(registry.Address(), ClientConfig(pki_->root.cert));
  ASSERT_TRUE(conn) << conn.error().Text();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt((*conn)->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  ASSERT_EQ(getsockopt((*conn)->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, kKeepAliveSeconds);
}

TEST_F(TLSClient, RefusesARegistryThatIsNotVouchedFor) {
  struct Case {
    const char* name;
    const CertKey* server;
    std::string host;
    std::string root;
  } cases[] = {
      {"certificate for another host, by IP", &pki_->otherHost, "127.0.0.1", pki_->root.cert},
      {"certificate for another host, by name", &pki_->otherHost, "localhost", pki_->root.cert},
      {"certificate from a foreign root", &pki_->foreignServer, "127.0.0.1", pki_->root.cert},
      {"root that does not parse", &pki_->server, "127.0.0.1", "not a certificate"},
      {"the registry's own certificate is no anchor", &pki_->server, "127.0.0.1", pki_->server.cert},
  };
  for (auto& c : cases) {
    RegistryStandIn registry(*c.server, pki_->root.cert, [](RegistrySession&, int) {});
    auto conn = Dial(c.host + ":" + std::to_string(registry.Port()), ClientConfig(c.root));
    ASSERT_FALSE(conn) << c.name;
    EXPECT_NE(conn.error().Text().find("tls: failed to verify certificate"), std::string::npos)
        << c.name << ": " << conn.error().Text();
  }
}

TEST_F(TLSClient, DialFailures) {
  Config config = ClientConfig(pki_->root.cert);
  // A port nobody listens on: bind one and close it again.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string address, want;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {refused, "dial tcp " + refused + ": connect: connection refused"},
  };
  for (auto& c : cases) {
    auto conn = Dial(c.address, config);
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().Text(), c.want);
  }
}

TEST_F(TLSClient, WritingToARegistryThatHungUpIsAnErrorNotASignal) {
  RegistryStandIn registry(pki_->server, pki_->root.cert, [](RegistrySession&, int) {});
  auto conn = Dial(registry.Address(), ClientConfig(pki_->root.cert));
  ASSERT_TRUE(conn) << conn.error().Text();
  registry.WaitFor(1);
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  errors::Error err;
  bytes::Bytes chunk(16 * 1024, 0x55);
  for (int i = 0; i < 100 && !err; i++) err = (*conn)->Write(chunk);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(err);
}

TEST_F(TLSClient, KeyPairRefusals) {
  const testing::TestPKI& pki = *pki_;
  // A national key file in PKCS#8, with its certificate: PEM that OpenSSL cannot read as a key.
  auto national = testing::pki::NationalKey("UZDST-1092-2009-2-B");
  auto nationalPub = uzdst_provider::PrivateKeyToPKey(national);
  ASSERT_TRUE(nationalPub);
  const std::string nationalCert = testing::pki::PEM(testing::pki::Root(nationalPub->get(), 21, "terminal").get());
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"no certificate", "", pki.client.key, "tls: failed to find any PEM data in certificate input"},
      {"no key", pki.client.cert, "junk", "tls: failed to find any PEM data in key input"},
      {"key of another certificate", pki.client.cert, pki.server.key,
       "tls: private key does not match public key"},
      {"encrypted key is never asked for", pki.client.cert,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQwwHAQI\n"
       "-----END ENCRYPTED PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"a key block that is not a key", pki.client.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"a certificate where the key belongs", pki.client.cert, pki.client.cert,
       "tls: failed to find any PEM data in key input"},
      {"a national key in PKCS#8", nationalCert, testing::pki::NationalKeyPKCS8PEM(national, nationalPub->get()),
       "tls: failed to parse private key"},
  };
  for (auto& c : cases) {
    auto pair = X509KeyPair(V(c.cert), V(c.key));
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error().Text(), c.want) << c.name;
  }
}

TEST_F(TLSClient, ANationalClientKeyCannotSignTheHandshake) {
  // TLS has no signature scheme for it, so the client is refused before it dials.
  openssl::PKey key = testing::pki::NationalPKey("UZDST-1092-2009-2-B");
  openssl::X509Ptr cert = testing::pki::Root(key.get(), 21, "terminal");
  KeyPair pair;
  pair.chain.emplace_back(cert.release(), X509_free);
  pair.key.reset(key.release(), EVP_PKEY_free);
  auto c = NewConfig(pair, V(pki_->root.cert));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), uzdst_provider::ErrNoTLSSignatureScheme)) << c.error().Text();
}

}  // namespace
}  // namespace varkoll::sc_registry_client::tlsclient
