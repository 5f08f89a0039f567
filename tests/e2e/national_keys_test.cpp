// A national private key as the service's own key, through the executable: the API's server
// key and the client key of a remote-terminal access key. Our OpenSSL layer reads no national
// private key, and each mode ends saying so in the words the README gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/support.h"
#include "support/national_pki.h"
#include "tlsmanager/akey.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::e2e {
namespace {

using ::testing::HasSubstr;
namespace pki = testing::pki;

struct NationalKeyFile {
  std::string certPEM, keyPEM;
};

// A national key on set B in PKCS#8 PEM, and a certificate of it that it signed itself.
NationalKeyFile MakeNationalKeyFile(std::string_view cn) {
  pki::sig::PrivateKey key = pki::NationalKey("UZDST-1092-2009-2-B");
  auto pkey = uzdst_provider::PrivateKeyToPKey(key);
  EXPECT_TRUE(pkey);
  if (!pkey) return {};
  openssl::X509Ptr cert = pki::Root(pkey->get(), 21, cn);
  return {pki::PEM(cert.get()), pki::NationalKeyPKCS8PEM(key, pkey->get())};
}

void Replace(const std::string& path, const std::string& text) {
  std::filesystem::remove(path);  // the TLS files are read-only
  WriteFile(path, text);
}

constexpr const char* kFactoryID = "0123456789abcdef0123456789abcdef0123";

// The service's own TLS directory, made by the utility modes, and a national key file.
class NationalKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string err;
    tls_ = MakePki(dir_, kFactoryID, &err);
    ASSERT_EQ(err, "");
    file_ = MakeNationalKeyFile("national");
    ASSERT_FALSE(file_.keyPEM.empty());
  }
  std::string dir_;
  Pki tls_;
  NationalKeyFile file_;
};

TEST_F(NationalKeyFiles, AsTheAPIServerKeyTheServiceEnds) {
  const std::string keyPath = tls_.tlsDir + "/server.key", certPath = tls_.tlsDir + "/server.crt";
  Replace(keyPath, file_.keyPEM);
  Replace(certPath, file_.certPEM);

  ApiConfig config;
  config.factoryID = kFactoryID;
  ApiService api(dir_, config, &tls_);
  EXPECT_NE(api.Start(), "");
  auto status = api.child().Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the service still runs:\n" << api.Log();
  EXPECT_EQ(*status, 1) << api.Log();
  EXPECT_THAT(api.Log(), HasSubstr("bad x509 key pair " + keyPath + " and " + certPath));
  EXPECT_THAT(api.Log(), HasSubstr("tls: failed to parse private key"));
}

TEST_F(NationalKeyFiles, AsTheAccessKeysClientKeyRemoteTerminalEnds) {
  auto b = [](const std::string& s) { return bytes::FromString(s); };
  auto sealed = tlsmanager::AKeyEncypt("pw", b(ReadFile(tls_.rootCrt)), b(file_.certPEM), b(file_.keyPEM));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  const std::string keyPath = dir_ + "/pw";
  WriteFile(keyPath, std::string(sealed->begin(), sealed->end()));

  Ran run = Exec({VarkollBin(), "-config=", "-log=-", "-mode=util", "-op=remote-terminal",
                  "-registry-addr=127.0.0.1:1", "-registry-key=" + keyPath});
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("failed to make tls certificate: tls: failed to parse private key"));
}

}  // namespace
}  // namespace varkoll::e2e
