// Client certificates: only those issued by the root and carrying the configured common
// name get through the handshake; a refused client leaves the service serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/harness.h"
#include "support/log_capture.h"

namespace varkoll::apitest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const char kFactoryID[] = "0102030405060708090a0b0c0d0e0f10aabb";
const std::string kPing = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"m"},"id":1})";

class ClientCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs(MakeCerts(TempDir()));
    other_ = new Certs(MakeCerts(TempDir()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
  }
  CurlResult Call(const std::vector<std::string>& clientOptions) {
    std::vector<std::string> o = {"--cacert", certs_->rootCrt};
    o.insert(o.end(), clientOptions.begin(), clientOptions.end());
    auto post = PostJSON(kPing);
    o.insert(o.end(), post.begin(), post.end());
    return Curl(svc_.URL(), o);
  }
  static std::vector<std::string> Pair(const std::pair<std::string, std::string>& p) {
    return {"--cert", p.first, "--key", p.second};
  }

  static Certs* certs_;
  static Certs* other_;
  Service svc_;
};
Certs* ClientCerts::certs_ = nullptr;
Certs* ClientCerts::other_ = nullptr;

TEST_F(ClientCerts, OnlyTheRootsCertificatesWithTheFactoryIdGetIn) {
  testsupport::LogCapture log;
  svc_.Start({}, HTTP(true, kFactoryID), certs_);
  auto good = certs_->Client("good", kFactoryID);
  auto upper = certs_->Client("upper", "0102030405060708090A0B0C0D0E0F10AABB");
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
  CurlResult r = Curl("https://127.0.0.1:" + std::to_string((*s)->Port()) + "/rpc/api", o);
  EXPECT_EQ(r.status, 0);
  (*s)->Stop();
  t.join();
}

}  // namespace
}  // namespace varkoll::apitest
