// The service's doors and its log: clients without a good certificate are refused in the
// handshake while the service goes on serving, and at the most detailed log level no line
// (nor the store) holds the drive's body key, a private key or a PFX password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "api/harness.h"
#include "e2e/service_rig.h"
#include "hex/hex.h"

namespace varkoll::e2e {
namespace {

using ::testing::HasSubstr;

class Security : public ServiceRig {};

std::vector<std::string> CurlPing(const std::string& cacert, const std::string& cert) {
  std::vector<std::string> o = {"--cacert", cacert};
  if (!cert.empty()) o.insert(o.end(), {"--cert", cert});
  auto post = apitest::PostJSON(R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"x"},"id":1})");
  o.insert(o.end(), post.begin(), post.end());
  return o;
}

TEST_F(Security, ClientsWithoutAGoodCertificateAreRefusedAndTheServiceGoesOn) {
  Drive();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::string err;
  Pki other = MakePki(dir_ + "/other", factoryID_, &err);
  ASSERT_EQ(err, "");
  std::string expired = MakeExpiredClient(pki_, dir_, factoryID_, &err);
  std::string otherDrive = MakeClient(pki_, dir_, "second", FactoryIDOf(kSecondCPLC), "pw-second", &err);
  ASSERT_EQ(err, "");

  const std::string url = "https://127.0.0.1:" + std::to_string(api_->port()) + "/rpc/api";
  struct Case {
    const char* name;
    std::string cert;
  } cases[] = {
      {"no client certificate", ""},
      {"a certificate from another root", other.clientPem},
      {"an expired certificate", expired},
      {"another drive's factory id", otherDrive},
  };
  for (const auto& c : cases) {
    apitest::CurlResult r = apitest::Curl(url, CurlPing(pki_.rootCrt, c.cert));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.body;
    EXPECT_NE(r.exit, 0) << c.name;
    apitest::CurlResult good = apitest::Curl(url, CurlPing(pki_.rootCrt, pki_.clientPem));
    EXPECT_EQ(good.status, 200) << "after " << c.name;
    EXPECT_THAT(good.body, HasSubstr(": x\"")) << "after " << c.name;
  }
  EXPECT_TRUE(api_->child().Running());
}

// The forms in which a secret could show: its bytes, both hexadecimal cases, and (for a PEM
// key) every base64 line of its body.
std::vector<std::pair<std::string, std::string>> Forms(const std::string& label, const std::string& bytes) {
  std::string lower = hex::Encode(bytes::View(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::string upper = lower;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return {{label + " bytes", bytes}, {label + " hex", lower}, {label + " HEX", upper}};
}

std::vector<std::pair<std::string, std::string>> KeyForms(const std::string& label,
                                                          const std::string& pemPath) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(ReadFile(pemPath));
  bool inKey = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("PRIVATE KEY-----") != std::string::npos) {
      inKey = line.rfind("-----BEGIN", 0) == 0;
      continue;
    }
    if (inKey && line.size() >= 40) out.push_back({label + " base64 line", line});
  }
  std::string der = pemPath + ".der";
  Ran conv = Exec({"openssl", "pkey", "-in", pemPath, "-outform", "DER", "-out", der});
  EXPECT_EQ(conv.exit, 0) << label << ": " << conv.output;
  std::string d = ReadFile(der);
  // The private scalar or exponent lies inside the DER; a run of it is enough.
  EXPECT_GE(d.size(), 64u) << label;
  for (auto& f : Forms(label + " DER", d.substr(d.size() / 2, 32))) out.push_back(f);
  std::filesystem::remove(der);
  return out;
}

TEST_F(Security, NoSecretInTheLogAtLevelEight) {
  auto& drive = Drive();
  ApiConfig c;
  c.logLevel = 8;
  // One step: the register answer with the body key comes back in one piece.
  c.ini = "[feature]\nenable_register_receipt_3step = no\n";
  ASSERT_NO_FATAL_FAILURE(StartAll(c));
  auto reg = Client();
  for (int i = 0; i < 2; ++i) {
    Json r = reg->Call("SendSaleReceipt", {{"Receipt", Sale(2, i, Now())}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  Sync();
  // Delivered and acknowledged by the server ("sent", or "ack" once handed to the drive).
  long long delivered = 0;  // each delivery gives the wait its time again
  ASSERT_TRUE(WaitProgress(
      [&] {
        delivered = 0;
        for (const auto& r : StoreRows(api_->db()))
          if (r.table == 1 && (r.state == "sent" || r.state == "ack")) ++delivered;
        return delivered == 2;
      },
      [&] { return delivered; }, 60s))
      << ::testing::PrintToString(StoreQuery(api_->db(), "SELECT tbl, id, CAST(f1 AS TEXT) FROM rec"));

  // The body keys: bytes 191 to 222 of each 229-byte register answer in the drive's trace.
  std::vector<std::pair<std::string, std::string>> secrets;
  int answers = 0;
  for (const auto& line : drive.Trace()) {
    if (line.rfind(">> ", 0) != 0 || line.size() != 3 + 2 * (229 + 2)) continue;
    auto answer = hex::Decode(line.substr(3));
    ASSERT_TRUE(answer.has_value());
    ++answers;
    for (auto& f : Forms("body key", std::string(answer->begin() + 191, answer->begin() + 223)))
      secrets.push_back(f);
  }
  EXPECT_EQ(answers, 2);
  for (const char* k : {"root.key", "server.key"})
    for (auto& f : KeyForms(k, pki_.tlsDir + "/" + k)) secrets.push_back(f);
  for (auto& f : KeyForms("client key", pki_.clientPem)) secrets.push_back(f);
  secrets.push_back({"PFX password", pki_.password});

  // The client certificate mode at level 8 as well, its password typed on standard input.
  Ran made = Exec({VarkollBin(), "-config=", "-log=-", "-log-level=8", "-mode=util", "-op=tls-client",
                   "-tls-dir=" + pki_.tlsDir, "-tls-o=Varkoll Test", "-tls-cn=" + factoryID_, "-tls-years=1",
                   "-tls-client-pfx=" + dir_ + "/level8.pfx"},
                  pki_.password + "\n" + pki_.password + "\n");
  ASSERT_EQ(made.exit, 0) << made.output;
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/level8.pfx"));

  api_->Stop();
  const std::string log = api_->Log();
  ASSERT_THAT(log, HasSubstr(" func=")) << "the log does not name its sources (level 8)";
  std::string store;
  for (const char* suffix : {"", "-wal"}) store += ReadFile(api_->db() + suffix);
  for (const auto& [label, text] : secrets) {
    ASSERT_FALSE(text.empty()) << label;
    EXPECT_EQ(log.find(text), std::string::npos) << label << " is in the service log";
    EXPECT_EQ(made.output.find(text), std::string::npos) << label << " is in the tls-client output";
    if (label.rfind("body key", 0) == 0) {
      EXPECT_EQ(store.find(text), std::string::npos) << label << " is in the store file";
    }
  }
}

}  // namespace
}  // namespace varkoll::e2e
