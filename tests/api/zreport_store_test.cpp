// Z-report files when the store refuses them: a close counts each refused file and still
// succeeds, a single send fails as "try later".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/drive_fixture.h"
#include "api/harness.h"
#include "api/refusing_store.h"
#include "storage/storage.h"
#include "support/log_capture.h"

namespace varkoll::apitest {
namespace {

using ::testing::HasSubstr;

// An emulated drive plus an Api on a store wrapped by RefusingDB, whose refuse flag the test
// switches to make saves fail.
class ZReportStore : public DriveMethodsRig {
 protected:
  void SetUp() override {
    DriveMethodsRig::SetUp();
    // A skipped or failed base SetUp leaves no drive, so the store and Api are not built.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = storage::NewKeyValueStorage(TempDir() + "/storage.db");
    ASSERT_TRUE(db) << db.error().Text();
    store_ = std::make_shared<RefusingDB>(*db);
    // Saves are accepted at first, so the early closes store their files.
    store_->refuse = false;
    api::ApiSettings s;
    s.factoryID = *codec::NewFactoryID2(kRigFactoryID);
    s.db = store_;
    // Each close stores at most three unacknowledged Z-reports.
    s.sendLastClosedZReportsLimit = 3;
    api_ = std::move(*api::NewApi(std::move(s)));
    // Reassigning d_ leaves only this api_'s methods registered on it.
    d_ = api::Dispatcher();
    api::RegisterMethods(d_, *api_);
  }
  // A failed listing counts as zero files.
  size_t StoredZReports() {
    auto files = store_->ListFiles({storage::kZReport});
    return files ? files->size() : 0;
  }

  std::shared_ptr<RefusingDB> store_;
};

// Day 1's close stores one file and day 2's stores two. On day 3 the drive has three
// unacknowledged Z-reports, but the store refuses all of them, so the close reports ErrorsCount 3
// and the store keeps 3 files.
TEST_F(ZReportStore, RefusedFilesAreCountedByACloseAndFailASend) {
  Drive();
  rig::LogCapture log;
  for (int day = 1; day <= 3; ++day) {
    const std::string date = "2024-03-0" + std::to_string(day);
    ASSERT_TRUE(Call("OpenZReport", {{"Time", date + " 08:00:00"}}).contains("result"));
    // Refusal starts after the day-3 open, so only that close meets it.
    if (day == 3) store_->refuse = true;
    Json r = Call("CloseZReport", {{"Time", date + " 20:00:00"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    if (day == 3) {
      EXPECT_EQ(r["result"], Json::parse(R"({"UnsentZReportsCount":3,"AwaitingToSendZReportsCount":0,
                                             "ErrorsCount":3,"AppletVersion":"0321"})"));
    }
  }
  EXPECT_EQ(StoredZReports(), 3u);  // 1 + 2 before the store refused
  EXPECT_THAT(log.Text(), HasSubstr("failed to save zreport file: disk full"));

  // Unlike a close, a single send turns a refused save into error 65535 "try later" with the
  // store's text in data.
  Json send = Call("SendZReport", {{"Number", 1}});
  ASSERT_TRUE(send.contains("error")) << send.dump();
  EXPECT_EQ(send["error"]["code"], 65535);
  EXPECT_EQ(send["error"]["message"], "try later");
  EXPECT_THAT(send["error"]["data"].get<std::string>(), HasSubstr("disk full"));
  EXPECT_THAT(log.Text(), HasSubstr("failed to save zreport response: disk full"));
  EXPECT_EQ(StoredZReports(), 3u);

  // The drive still lists them: once the store takes files again, nothing is lost.
  store_->refuse = false;
  EXPECT_TRUE(Call("SendZReportByNumber", {{"Number", 3}}).contains("result"));
  // The third Z-report is stored as a new file, bringing the count to 4.
  EXPECT_EQ(StoredZReports(), 4u);
}

}  // namespace
}  // namespace varkoll::apitest
