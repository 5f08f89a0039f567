// Client certificates: only those issued by the root and carrying the configured common
// name get through the handshake; a refused client leaves the service serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/harness.h"
#include "support/log_capture.h"
#include "support/national_pki.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::apitest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Used as the configured client common name and compared exactly with the common name a client
// certificate carries.
const char kFactoryID[] = "0102030405060708090a0b0c0d0e0f10aabb";
// A single JSON-RPC request; the tests look for ": m" in the reply as proof the call was served.
const std::string kPing = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"m"},"id":1})";

class ClientCerts : public ::testing::Test {
 protected:
  // Both roots are made once and shared by every test of the suite: certs_ serves and admits, and
  // other_ issues the foreign clients.
  static void SetUpTestSuite() {
    certs_ = new Certs(MakeCerts(TempDir()));
    other_ = new Certs(MakeCerts(TempDir()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
  }
  // Options run in this order: trust of certs_'s root for the server, the client's options, then
  // the JSON post.
  CurlResult Call(const std::vector<std::string>& clientOptions) {
    std::vector<std::string> o = {"--cacert", certs_->rootCrt};
    o.insert(o.end(), clientOptions.begin(), clientOptions.end());
    auto post = PostJSON(kPing);
    o.insert(o.end(), post.begin(), post.end());
    return Curl(svc_.URL(), o);
  }
  // Turns a (certificate, key) pair into curl's client options.
  static std::vector<std::string> Pair(const std::pair<std::string, std::string>& p) {
    return {"--cert", p.first, "--key", p.second};
  }

  static Certs* certs_;
  static Certs* other_;
  Service svc_;
};
Certs* ClientCerts::certs_ = nullptr;
Certs* ClientCerts::other_ = nullptr;

// The cases run in order on one service, so "good again" after three refused handshakes shows a
// refusal leaves the service serving. A common name differing only in letter case is refused and
// logged as a mismatch.
TEST_F(ClientCerts, OnlyTheRootsCertificatesWithTheFactoryIdGetIn) {
  testsupport::LogCapture log;
  svc_.Start({}, HTTP(true, kFactoryID), certs_);
  auto good = certs_->Client("good", kFactoryID);
  auto upper = certs_->Client("upper", "0102030405060708090A0B0C0D0E0F10AABB");
  // Signed by the other root but written into certs_'s directory, hence its distinct name.
  auto foreign = certs_->Client("foreign", kFactoryID, other_);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool served;
  } cases[] = {
      {"good", Pair(good), true},
      {"no certificate", {}, false},
      {"upper-case common name", Pair(upper), false},
      {"another root", Pair(foreign), false},
      {"good again", Pair(good), true},
  };
  for (const auto& c : cases) {
    CurlResult r = Call(c.options);
    if (c.served) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_THAT(r.body, HasSubstr(": m")) << c.name;
    } else {
      // A refused handshake gives no HTTP status and a failing curl exit.
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_NE(r.exit, 0) << c.name;
    }
  }
  auto warnings = log.Messages("warning");
  EXPECT_THAT(warnings, Contains(HasSubstr("client certificate CommonName mismatch: "
                                           "0102030405060708090A0B0C0D0E0F10AABB != " +
                                           std::string(kFactoryID))));
  EXPECT_THAT(warnings, Contains(HasSubstr("TLS handshake error from 127.0.0.1:")));
}

// UseTLS still succeeds with a root text holding no certificate, but only warns, and even a client
// of the right root is then refused.
TEST_F(ClientCerts, ARootWithoutCertificateAdmitsNobody) {
  testsupport::LogCapture log;
  // Serve HTTPS whose root text holds no certificate.
  api::Dispatcher d;
  auto s = api::Listen(HTTP(true, kFactoryID), d);
  ASSERT_TRUE(s.has_value());
  const std::string none = "no certificate here\n";
  ASSERT_FALSE(
      (*s)->UseTLS(certs_->Pair(), bytes::View(reinterpret_cast<const uint8_t*>(none.data()), none.size())));
  EXPECT_THAT(log.Messages("warning"), Contains(HasSubstr("holds no readable certificate")));
  std::thread t([&] { (*s)->Serve(); });
  while (!(*s)->Running()) std::this_thread::yield();
  auto good = certs_->Client("good2", kFactoryID);
  std::vector<std::string> o = {"--cacert", certs_->rootCrt, "--cert", good.first, "--key", good.second};
  auto post = PostJSON(kPing);
  o.insert(o.end(), post.begin(), post.end());
  // The URL is built by hand here, since no Service holds this listener.
  CurlResult r = Curl("https://127.0.0.1:" + std::to_string((*s)->Port()) + "/rpc/api", o);
  EXPECT_EQ(r.status, 0);
  (*s)->Stop();
  t.join();
}

// The national chain's leaf is served and its broken variant is refused. A client of the test root
// is refused too, because this listener trusts only the national root.
TEST_F(ClientCerts, ANationalClientRootAdmitsTheChainsItSigned) {
  namespace pki = testing::pki;
  testsupport::LogCapture log;
  pki::Chain chain = pki::NationalChain({kFactoryID, {}, true});
  ASSERT_TRUE(chain.broken);

  // The service's own methods behind a listener whose client root is the national root.
  svc_.Start({}, HTTP(true, kFactoryID), certs_);
  // A second listener on its own port shares svc_'s dispatcher, so the real methods answer.
  auto s = api::Listen(HTTP(true, kFactoryID), svc_.dispatcher());
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE((*s)->UseTLS(certs_->Pair(), bytes::FromString(pki::PEM(chain.root.get()))));
  std::thread t([&] { (*s)->Serve(); });
  while (!(*s)->Running()) std::this_thread::yield();

  std::string served =
      pki::PostWithOpenSSL((*s)->Port(), certs_->rootCrt, chain.leaf.get(), chain.leafKey.get(), kPing);
  EXPECT_THAT(served, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(served, HasSubstr(": m"));
  std::string refused =
      pki::PostWithOpenSSL((*s)->Port(), certs_->rootCrt, chain.broken.get(), chain.leafKey.get(), kPing);
  EXPECT_THAT(refused, Not(HasSubstr("200 OK")));
  // The test root's own clients are not the national root's.
  auto rsaClient = certs_->Client("rsa", kFactoryID);
  std::vector<std::string> o = {"--cacert",      certs_->rootCrt, "--cert",
                                rsaClient.first, "--key",         rsaClient.second};
  auto post = PostJSON(kPing);
  o.insert(o.end(), post.begin(), post.end());
  EXPECT_EQ(Curl("https://127.0.0.1:" + std::to_string((*s)->Port()) + "/rpc/api", o).status, 0);
  (*s)->Stop();
  t.join();
  // The broken chain is logged as a signature failure.
  EXPECT_THAT(log.Messages("warning"), Contains(HasSubstr("certificate signature failure")));
}

// A client root whose curve identifier bytes were replaced is still accepted by UseTLS, but the
// warning names the refused key and its reason.
TEST_F(ClientCerts, AClientRootWhoseNationalKeyIsRefusedIsNamed) {
  namespace pki = testing::pki;
  testsupport::LogCapture log;
  openssl::PKey rootKey = pki::NationalPKey("UZDST-1092-2009-2-A");
  openssl::X509Ptr root = pki::Root(rootKey.get(), 21);
  // Only the encoded identifier inside the root certificate changes, so the certificate stays
  // otherwise well formed.
  openssl::X509Ptr xchA = pki::ReplaceBytes(root.get(), pki::OIDBytes("1.2.860.3.15.1.1.2.1.1"),
                                            pki::OIDBytes("1.2.860.3.15.1.1.2.1.5"));
  api::Dispatcher d;
  auto s = api::Listen(HTTP(true, kFactoryID), d);
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE((*s)->UseTLS(certs_->Pair(), bytes::FromString(pki::PEM(xchA.get()))));
  EXPECT_THAT(log.Messages("warning"),
              Contains(HasSubstr("the root certificate's national key is refused (Unknown curve OID)")));
}

// A pair whose key is national is refused by UseTLS with an error that errors::Is matches to
// ErrNoTLSSignatureScheme; the failure message prints the error text, or "no error".
TEST_F(ClientCerts, ANationalKeyCannotServeTLS) {
  namespace pki = testing::pki;
  openssl::PKey key = pki::NationalPKey("UZDST-1092-2009-2-A");
  tlsmanager::X509KeyPair pair;
  pair.chain.push_back(pki::Root(key.get(), 21, "127.0.0.1"));
  pair.key = std::move(key);
  api::Dispatcher d;
  auto s = api::Listen(HTTP(true, kFactoryID), d);
  ASSERT_TRUE(s.has_value());
  errors::Error err = (*s)->UseTLS(pair, bytes::FromString(certs_->RootPEM()));
  EXPECT_TRUE(errors::Is(err, uzdst_provider::ErrNoTLSSignatureScheme)) << (err ? err.Text() : "no error");
}

}  // namespace
}  // namespace varkoll::apitest
