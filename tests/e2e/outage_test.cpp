// Fiscal server outages through the executables: the test server killed while the service
// delivers and started again on its port, and a first server address that nobody answers.
// Files wait in the store and all arrive; none reaches the server twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/service_rig.h"

namespace varkoll::e2e {
namespace {

class Outage : public ServiceRig {
 protected:
  // Registers n sales with contents of their own; their keys.
  std::vector<std::string> Sales(int n, int firstTag) {
    std::vector<std::string> keys;
    auto reg = Client();
    for (int i = 0; i < n; ++i) {
      Json r = reg->Call("SendSaleReceipt", {{"Receipt", Sale(3, firstTag + i, Now())}});
      EXPECT_TRUE(r.contains("result")) << r.dump();
      if (r.contains("result")) keys.push_back(ReceiptKey(r["result"]));
    }
    return keys;
  }
  // Waits until the server holds a copy of every key, then checks that it holds one each
  // and nothing else.
  void ExpectEachOnceAtTheServer(const std::vector<std::string>& keys) {
    std::map<std::string, int> copies;
    auto count = [&] {
      copies.clear();
      for (const auto& c : server_->Copies("ef4")) copies[CopyKey(c)]++;
      return copies.size() >= keys.size();
    };
    EXPECT_TRUE(WaitProgress(count, [&] { return (long long)copies.size(); }, 60s))
        << ::testing::PrintToString(copies);
    for (const auto& k : keys) EXPECT_EQ(copies[k], 1) << k;
    EXPECT_EQ(copies.size(), keys.size()) << ::testing::PrintToString(copies);
    EXPECT_THAT(server_->ErrorReports(), ::testing::IsEmpty());
  }
  // Every stored full receipt delivered: "sent", or "ack" once the drive took it.
  void ExpectDelivered(size_t n) {
    long long delivered = 0;  // each delivery gives the wait its time again
    EXPECT_TRUE(WaitProgress(
        [&] {
          size_t rows = 0;
          delivered = 0;
          for (const auto& r : StoreRows(api_->db()))
            if (r.table == 1) {
              ++rows;
              delivered += r.state == "sent" || r.state == "ack";
            }
          return rows == n && delivered == (long long)n;
        },
        [&] { return delivered; }, 60s))
        << StoreQuery(api_->db(), "SELECT tbl, CAST(id AS TEXT), CAST(f1 AS TEXT) FROM rec");
  }
};

TEST_F(Outage, ServerKilledDuringDeliveryThenStartedAgain) {
  Drive();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  auto keys = Sales(2, 0);
  ExpectDelivered(2);

  // Killed as a pass begins; the files made meanwhile wait.
  size_t from = api_->Log().size();
  Sync();
  ASSERT_TRUE(api_->child().WaitLog("sync files with server started", 30s, from));
  server_->Kill();
  auto more = Sales(3, 10);
  keys.insert(keys.end(), more.begin(), more.end());
  from = api_->Log().size();
  Sync();
  ASSERT_TRUE(api_->child().WaitLog("failed to connect to " + server_->address(), 30s, from)) << api_->Log();
  int waiting = 0;
  for (const auto& r : StoreRows(api_->db()))
    if (r.table == 1 && (r.state == "new" || r.state.rfind("postponed", 0) == 0)) ++waiting;
  EXPECT_GE(waiting, 3);

  ASSERT_EQ(server_->Start(), "");
  Sync();
  ExpectDelivered(5);
  ExpectEachOnceAtTheServer(keys);
}

// The order in which addresses are tried is random per cycle; whichever comes first, the
// dead one never keeps a file from arriving.
TEST_F(Outage, FirstAddressDeadFilesArriveThroughTheSecond) {
  Drive();
  server_ = std::make_unique<TestServer>(dir_ + "/server");
  ASSERT_EQ(server_->Start(), "");
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  ApiConfig c;
  c.servers = {dead, server_->address()};
  ASSERT_NO_FATAL_FAILURE(StartAll(c));
  auto keys = Sales(4, 20);
  Sync();
  ExpectDelivered(4);
  ExpectEachOnceAtTheServer(keys);
}

}  // namespace
}  // namespace varkoll::e2e
