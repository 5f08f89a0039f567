// The service's executable with a national root beside its own in root.crt: a client chain
// under the national root gets in, one whose national signature is broken does not, and the
// service goes on serving its own clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/service_rig.h"
#include "support/national_pki.h"

namespace varkoll::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace pki = testing::pki;

class NationalRoot : public ServiceRig {};

TEST_F(NationalRoot, ClientsOfANationalRootAreAdmittedAndBrokenOnesRefused) {
  Drive();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  pki::Chain chain = pki::NationalChain({factoryID_, {}, true});
  ASSERT_TRUE(chain.broken);
  // The service reads its client roots when it starts.
  std::ofstream(pki_.tlsDir + "/root.crt", std::ios::app) << pki::PEM(chain.root.get());
  api_->Stop();
  ASSERT_EQ(api_->Start(), "");  // its own client's Ping answers

  const std::string ping = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"n"},"id":1})";
  std::string served =
      pki::PostWithOpenSSL(api_->port(), pki_.rootCrt, chain.leaf.get(), chain.leafKey.get(), ping);
  EXPECT_THAT(served, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(served, HasSubstr(": n"));
  std::string refused =
      pki::PostWithOpenSSL(api_->port(), pki_.rootCrt, chain.broken.get(), chain.leafKey.get(), ping);
  EXPECT_THAT(refused, Not(HasSubstr("200 OK")));
  EXPECT_TRUE(api_->child().WaitLog("certificate signature failure", 10s)) << api_->Log();
  EXPECT_TRUE(api_->child().Running());
}

}  // namespace
}  // namespace varkoll::e2e
