// A sale through the executable: varkoll -mode=api over HTTPS with a client certificate made
// by its own utility modes, curl as the cash register, the emulated drive behind the rig's
// pcscd, the store file on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "codec/receipt/receipt10/receipt10.h"
#include "e2e/support.h"
#include "hex/hex.h"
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

  // The service over HTTPS, its TLS files made by its own utility modes.
  void StartService(const std::string& name, const std::string& ini = "") {
    dir_ = TempDir(name);
    std::string err;
    pki_ = MakePki(dir_, kFactoryID, &err);
    ASSERT_TRUE(err.empty()) << err;
    ApiConfig config;
    config.factoryID = kFactoryID;
    config.ini = ini;
    api_ = std::make_unique<ApiService>(dir_, config, &pki_);
    ASSERT_EQ(api_->Start(), "") << api_->Log();
  }

  // A sale of three items posted by curl; the parsed answer.
  Json PostSale(int id) {
    Json call = {{"jsonrpc", "2.0"},
                 {"method", "Api.SendSaleReceipt"},
                 {"params", {{"Receipt", Sale(3, 1, "2026-12-15 10:20:30")}}},
                 {"id", id}};
    std::vector<std::string> options = {"--cacert", pki_.rootCrt, "--cert", pki_.clientPem};
    auto post = apitest::PostJSON(call.dump());
    options.insert(options.end(), post.begin(), post.end());
    apitest::CurlResult r =
        apitest::Curl("https://127.0.0.1:" + std::to_string(api_->port()) + "/rpc/api", options);
    EXPECT_EQ(r.status, 200) << r.body << api_->Log();
    return r.status == 200 ? Json::parse(r.body, nullptr, false) : Json::object();
  }

  std::string dir_;
  Pki pki_;
  std::unique_ptr<ApiService> api_;
};

TEST_F(SaleThroughTheExecutable, OneStepWhenTheINISwitchesThreeStepsOff) {
  auto& drive = Insert(0, {.version = "0323", .extra_args = {"--fiscal-applet"}});
  ASSERT_NO_FATAL_FAILURE(StartService("sale-exe", "[feature]\nenable_register_receipt_3step = no\n"));
  drive.ClearTrace();

  Json answer = PostSale(7);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["TerminalID"], "UZ000000001234");
  EXPECT_EQ(answer["result"]["ReceiptSeq"], "1");
  EXPECT_EQ(answer["result"]["DateTime"], "20261215102030");
  EXPECT_EQ(answer["result"]["AppletVersion"], "0323");

  std::vector<std::string> inses;
  for (const std::string& c : drive.Commands()) inses.push_back(c.substr(2, 2));
  EXPECT_THAT(inses, Contains("13"));
  EXPECT_THAT(inses, Not(Contains("23")));
  api_->Stop();
  std::vector<StoreRow> fullReceipts;
  for (const StoreRow& row : StoreRows(api_->db()))
    if (row.table == 1) fullReceipts.push_back(row);
  ASSERT_EQ(fullReceipts.size(), 1u) << api_->Log();
  EXPECT_EQ(fullReceipts[0].state, "new");
}

// The card goes with the answer to the register command and stays away: the cash register
// gets 65534, nothing is stored, and the service's log keeps the encoded receipt that the drive
// counted.
TEST_F(SaleThroughTheExecutable, CardGoneWithTheAnswerLeavesTheReceiptInTheLog) {
  auto& drive = Insert(0, {.version = "0321", .extra_args = {"--fiscal-applet", "--unplug-after", "13"}});
  ASSERT_NO_FATAL_FAILURE(StartService("sale-exe-gone"));

  Json answer = PostSale(8);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], 65534) << answer.dump();

  const std::string log = api_->Log();
  EXPECT_THAT(log, ::testing::HasSubstr("level=error msg=\"failed to get info: "));
  const std::string dump = "level=error msg=\"dump of encoded receipt: ";
  size_t at = log.find(dump);
  ASSERT_NE(at, std::string::npos) << log;
  size_t from = at + dump.size();
  auto body = hex::Decode(log.substr(from, log.find('"', from) - from));
  ASSERT_TRUE(body.has_value()) << log.substr(at, 200);
  // The padded body whose digest the drive was given.
  EXPECT_EQ(body->size() % 8, 0u);
  std::string sent;
  for (const std::string& c : drive.Commands())
    if (c.substr(2, 2) == "13") sent = c.substr(10, 64);
  for (char& ch : sent) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hex::Encode(codec::receipt::receipt10::CalcHash(*body)), sent);
  api_->Stop();
  EXPECT_TRUE(StoreRows(api_->db()).empty()) << api_->Log();
}

}  // namespace
}  // namespace varkoll::e2e
