// A sale through the executable: varkoll -mode=api over HTTPS with a client certificate made
// by its own utility modes, curl as the cash register, the emulated drive behind the rig's
// pcscd, the store file on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "e2e/support.h"
#include "rig/rig.h"

namespace varkoll::e2e {
namespace {

using ::testing::Contains;
using ::testing::Not;

const char kFactoryID[] = "479050324790503200001122334455667788";

class SaleThroughTheExecutable : public rig::DriveRig {
 protected:
  void SetUp() override {
    // The first calls can meet a listener whose TLS is not set up yet; a write to the closed
    // connection must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    rig::DriveRig::SetUp();
  }
};

TEST_F(SaleThroughTheExecutable, OneStepWhenTheINISwitchesThreeStepsOff) {
  auto& drive = Insert(0, {.version = "0323", .extra_args = {"--fiscal-applet"}});
  const std::string dir = TempDir("sale-exe");
  std::string err;
  Pki pki = MakePki(dir, kFactoryID, &err);
  ASSERT_TRUE(err.empty()) << err;
  ApiConfig config;
  config.factoryID = kFactoryID;
  config.ini = "[feature]\nenable_register_receipt_3step = no\n";
  ApiService api(dir, config, &pki);
  ASSERT_EQ(api.Start(), "") << api.Log();
  drive.ClearTrace();

  Json call = {{"jsonrpc", "2.0"},
               {"method", "Api.SendSaleReceipt"},
               {"params", {{"Receipt", Sale(3, 1, "2026-12-15 10:20:30")}}},
               {"id", 7}};
  std::vector<std::string> options = {"--cacert", pki.rootCrt, "--cert", pki.clientPem};
  auto post = apitest::PostJSON(call.dump());
  options.insert(options.end(), post.begin(), post.end());
  apitest::CurlResult r = apitest::Curl("https://127.0.0.1:" + std::to_string(api.port()) + "/rpc/api", options);
  ASSERT_EQ(r.status, 200) << r.body << api.Log();
  Json answer = Json::parse(r.body);
  ASSERT_TRUE(answer.contains("result")) << r.body;
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["TerminalID"], "UZ000000001234");
  EXPECT_EQ(answer["result"]["ReceiptSeq"], "1");
  EXPECT_EQ(answer["result"]["DateTime"], "20261215102030");
  EXPECT_EQ(answer["result"]["AppletVersion"], "0323");

  std::vector<std::string> inses;
  for (const std::string& c : drive.Commands()) inses.push_back(c.substr(2, 2));
  EXPECT_THAT(inses, Contains("13"));
  EXPECT_THAT(inses, Not(Contains("23")));
  api.Stop();
  std::vector<StoreRow> fullReceipts;
  for (const StoreRow& row : StoreRows(api.db()))
    if (row.table == 1) fullReceipts.push_back(row);
  ASSERT_EQ(fullReceipts.size(), 1u) << api.Log();
  EXPECT_EQ(fullReceipts[0].state, "new");
}

}  // namespace
}  // namespace varkoll::e2e
