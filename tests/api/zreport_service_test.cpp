// Z-reports through the executable: "varkoll -mode=api -no-tls" runs as a child inside the
// rig's namespaces, so it meets the rig's pcscd and the emulated drive, with its store file
// in the test's directory and the test fiscal server as its only address. The calls go over
// HTTP to "/rpc/api".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "api/ack_service.h"
#include "api/harness.h"

namespace varkoll::apitest {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ZReportService : public AckService {
 protected:
  // The service on a fresh store, storing up to limit Z-reports per close, in a zone.
  void Restart(uint32_t limit, const std::string& zone = "") {
    service_.Stop();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
    ServiceOptions o;
    o.zreportsLimit = limit;
    o.zone = zone;
    StartService(o);
  }
  rig::Emulator& Drive(std::vector<std::string> extra = {}) { return AckService::Drive(0, std::move(extra)); }
  // The Z-report files of the store, in the order of their record ids.
  Json ZReportFiles() {
    Json files = Ok("ListFiles", {{"TableName", "ZReportFiles"}})["Files"];
    if (!files.is_array()) return Json::array();
    std::vector<Json> v(files.begin(), files.end());
    std::sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
      return std::stoull(a["RecID"].get<std::string>()) < std::stoull(b["RecID"].get<std::string>());
    });
    return Json(v);
  }
  // The close reply's three counts.
  static std::vector<int> Counts(const Json& reply) {
    return {reply.value("UnsentZReportsCount", -1), reply.value("AwaitingToSendZReportsCount", -1),
            reply.value("ErrorsCount", -1)};
  }
  static bool Sent(const rig::Emulator& drive, const std::string& prefix) {
    for (const auto& c : drive.Commands())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Opens and closes the shift of 2024-03-<day>; the close's reply.
  Json Shift(int day) {
    const std::string date = "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    Ok("OpenZReport", {{"Time", date + " 08:00:00"}});
    return Ok("CloseZReport", {{"Time", date + " 20:00:00"}});
  }
};

// In a zone with daylight saving, a time of the spring gap or of the repeated autumn hour
// reaches the drive with exactly the digits written.
TEST_F(ZReportService, OpenAndCloseSendTheWrittenDigits) {
  auto& drive = Drive();
  Restart(3, "Europe/Berlin");
  struct Case {
    std::string time;
    std::string packed;
  } cases[] = {
      {"2024-03-01 08:00:00", "2024030154080000"},
      {"2024-03-31 02:30:00", "2024033154023000"},
      {"2024-10-27 02:30:00", "2024102754023000"},
  };
  for (const auto& c : cases) {
    drive.ClearTrace();
    EXPECT_EQ(Ok("OpenZReport", {{"Time", c.time}}), Json::parse(R"({"AppletVersion":"0321"})"));
    EXPECT_TRUE(Sent(drive, "0009000008" + c.packed)) << ::testing::PrintToString(drive.Commands());
    Ok("CloseZReport", {{"Time", c.time}});
    EXPECT_TRUE(Sent(drive, "000F000008" + c.packed)) << ::testing::PrintToString(drive.Commands());
  }
}

// Five shifts closed one after the other: each close stores the drive's last unacknowledged
// Z-reports, newest first, as far as the limit goes.
TEST_F(ZReportService, CloseStoresTheLastUnacknowledgedUpToTheLimit) {
  struct Case {
    uint32_t limit;
    std::vector<std::vector<int>> replies;    // of the five closes
    std::vector<std::string> lastCloseTimes;  // of the files the fifth close stored
    size_t files;
  } cases[] = {
      {3,
       {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 3, 0}, {5, 3, 0}},
       {"2024-03-05 20:00:00", "2024-03-04 20:00:00", "2024-03-03 20:00:00"},
       12},
      {0, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}}, {}, 0},
      {16, {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}}, {}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto& drive = Drive();
    const size_t logFrom = Log().size();
    Restart(c.limit);
    for (int day = 1; day <= 5; ++day) {
      const std::string date = "2024-03-0" + std::to_string(day);
      Ok("OpenZReport", {{"Time", date + " 08:00:00"}});
      drive.ClearTrace();
      Json reply = Ok("CloseZReport", {{"Time", date + " 20:00:00"}});
      EXPECT_EQ(Counts(reply), c.replies[day - 1]) << reply.dump();
      EXPECT_EQ(reply.value("AppletVersion", ""), "0321");
      // Only the records it stores are read.
      size_t reads = 0;
      for (const auto& cmd : drive.Commands()) reads += cmd.rfind("0006", 0) == 0;
      EXPECT_EQ(reads, size_t(c.replies[day - 1][1]));
    }
    Json files = ZReportFiles();
    ASSERT_EQ(files.size(), c.files) << files.dump();
    std::set<std::string> ids;
    for (const auto& f : files) {
      ids.insert(f["RecID"].get<std::string>());
      EXPECT_EQ(f["FactoryID"], kFactoryID);
      EXPECT_EQ(f["TerminalID"], "UZ000000001234");
      EXPECT_EQ(f["State"], "new");
      EXPECT_EQ(f["UpdateTime"], "");
      EXPECT_EQ(f["CreateTime"].get<std::string>().size(), 19u);
    }
    EXPECT_EQ(ids.size(), files.size()) << "record ids repeat";
    for (size_t i = 0; i < c.lastCloseTimes.size(); ++i)
      EXPECT_EQ(files[files.size() - c.lastCloseTimes.size() + i]["CloseTime"], c.lastCloseTimes[i]);
    const std::string log = Log().substr(logFrom);
    EXPECT_THAT(log, HasSubstr("total unack zreports count: 5"));
    if (c.limit < 5) {
      EXPECT_THAT(log, HasSubstr("will send only unack zreports " + std::to_string(c.limit) + " of 5"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("will send only unack zreports")));
    }
    drive.Stop();
    WaitCard(0, false);
  }
}

// After the close, what fails is counted and passed over, except a record that cannot be
// taken apart; the close itself stands in every case.
TEST_F(ZReportService, FailuresAfterTheClose) {
  struct Case {
    std::string name;
    std::vector<std::string> emulator;
    int64_t code;             // 0: success
    std::vector<int> counts;  // of a success
    std::string log;
  } cases[] = {
      {"stats refused", {"--sw", "04:6A82"}, 0, {0, 0, 1}, "failed to get zreport stats: "},
      {"record refused", {"--sw", "06:9026"}, 0, {1, 0, 1}, "failed to get zreport number 1: "},
      {"record without data", {"--sw", "06:9000"}, 65524, {}, "failed to decode zreport number 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& drive = Drive(c.emulator);
    const size_t logFrom = Log().size();
    Restart(3);
    Ok("OpenZReport", {{"Time", "2024-03-01 08:00:00"}});
    Json r = Call("CloseZReport", {{"Time", "2024-03-01 20:00:00"}});
    if (c.code == 0) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(Counts(r["result"]), c.counts);
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], c.code);
      EXPECT_EQ(r["error"]["message"], "cannot read encrypted zreport info");
      EXPECT_THAT(r["error"]["data"].get<std::string>(), HasSubstr("159"));
    }
    EXPECT_EQ(Ok("GetZReportCount", Json::object())["Count"], 1);
    EXPECT_THAT(ZReportFiles(), IsEmpty());
    EXPECT_THAT(Log().substr(logFrom), HasSubstr(c.log));
    drive.Stop();
    WaitCard(0, false);
  }
}

TEST_F(ZReportService, ACloseTheDriveRefusesDoesNothingElse) {
  auto& drive = Drive({"--sw", "0F:9021"});
  Restart(3);
  Json r = Call("CloseZReport", {{"Time", "2024-03-01 20:00:00"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 36897);
  EXPECT_EQ(r["error"]["message"], "ERROR_CLOSE_ZREPORT_TIME_PAST");
  EXPECT_FALSE(Sent(drive, "0004"));
}

// One Z-report stored by index or number; every call a new file.
TEST_F(ZReportService, SendOneZReport) {
  auto& drive = Drive();
  Restart(0);
  Ok("OpenZReport", {{"Time", "2024-03-01 08:00:00"}});
  Ok("CloseZReport", {{"Time", "2024-03-01 20:00:00"}});
  Ok("OpenZReport", {{"Time", "2024-03-02 08:00:00"}});
  struct Case {
    std::string method;
    int number;
    int64_t code;  // 0: success
    std::string appletVersion;
    size_t files;  // in the store afterwards
  } cases[] = {
      // Zero: at once, no drive touched.
      {"SendZReport", 0, 0, "", 0},
      {"SendZReportByNumber", 0, 0, "", 0},
      {"SendZReport", 1, 0, "0321", 1},
      {"SendZReportByNumber", 1, 0, "0321", 2},
      {"SendZReport", 1, 0, "0321", 3},
      // The open one has no close time: nothing stored.
      {"SendZReport", 2, 0, "0321", 3},
      {"SendZReportByNumber", 2, 0, "0321", 3},
      {"SendZReportByNumber", 9, 36902, "", 3},
      {"SendZReport", 3, 36902, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.number));
    drive.ClearTrace();
    Json r = Call(c.method, {{"Number", c.number}});
    if (c.code == 0) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(r["result"], Json({{"AppletVersion", c.appletVersion}}));
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], c.code);
      EXPECT_EQ(r["error"]["message"], "ERROR_ZREPORT_INDEX_OUT_OF_BOUNDS");
    }
    if (c.number == 0) {
      EXPECT_THAT(drive.Trace(), IsEmpty());
    }
    EXPECT_EQ(ZReportFiles().size(), c.files);
  }
  for (const auto& f : ZReportFiles()) EXPECT_EQ(f["CloseTime"], "2024-03-01 20:00:00");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("failed to get zreport number 9: "));
  EXPECT_THAT(log, HasSubstr("failed to get zreport index 3: "));
}

// Three shifts closed with the limit 3 store 1 + 2 + 3 files of three Z-reports. The loop
// delivers them, the server acknowledges each, and the pass hands every acknowledgement to
// the drive: the first of each Z-report is taken (9000), its repeats answer 9008; all files
// and acknowledgements end "ack" and the drive holds no unacknowledged Z-report. Two sync
// requests while the pass is held at the drive make one more pass.
TEST_F(ZReportService, ClosedZReportsAreDeliveredAndAcknowledged) {
  auto& drive = Drive({"--hold", "0A"});
  Restart(3);
  for (int day = 1; day <= 3; ++day) Shift(day);
  ASSERT_EQ(ZReportFiles().size(), 6u);
  EXPECT_EQ(Ok("GetUnsentCount")["Count"], 6);

  const size_t started = LogCount("sync files with server started");
  const size_t ended = LogCount("sync files with server ended");
  Ok("ResendUnsent");
  ASSERT_TRUE(drive.WaitTrace("held"));
  EXPECT_EQ(Ok("ResendUnsent"), Json::object());
  EXPECT_EQ(Ok("ResendUnsent"), Json::object());
  EXPECT_THAT(Log(), HasSubstr("sync already in progress"));
  drive.Release();
  ASSERT_TRUE(WaitLog("sync files with server ended", ended + 2));
  // A later request makes a pass of its own, and no pass was left waiting.
  Ok("ResendUnsent");
  ASSERT_TRUE(WaitLog("sync files with server ended", ended + 3));
  EXPECT_EQ(LogCount("sync files with server started"), started + 3);

  // The server saw each file once, tagged with its record id.
  std::multiset<std::string> tags;
  for (const auto& c : server_->Connections())
    if (c.Request)
      for (const auto& f : c.Request->Files) {
        EXPECT_EQ(f.Type, 2);
        tags.insert(std::string(f.Tag.begin(), f.Tag.end()));
      }
  EXPECT_EQ(tags, (std::multiset<std::string>{"1", "2", "3", "4", "5", "6"}));

  std::vector<std::string> answers = Answers(drive, "0A");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "9000"), 3) << ::testing::PrintToString(answers);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "9008"), 3) << ::testing::PrintToString(answers);
  EXPECT_THAT(States(storage::kZReport), ::testing::ElementsAreArray(std::vector<std::string>(6, "ack")));
  EXPECT_THAT(States(storage::kZReportAck), ::testing::ElementsAreArray(std::vector<std::string>(6, "ack")));
  Json stats = Ok("GetZReportsStats");
  EXPECT_EQ(stats["TotalClosedZReportsCount"], 3);
  EXPECT_EQ(stats["TotalClosedUnAckZReportsCount"], 0);
  EXPECT_EQ(Ok("GetUnsentCount"), Json::parse(R"({"Count":0,"TerminalID":{}})"));
  EXPECT_EQ(Ok("GetAckCount"), Json::parse(R"({"Count":0,"TerminalID":{}})"));

  Json status = Ok("Status");
  EXPECT_EQ(status["StartTime"].get<std::string>().size(), 19u);
  const Json& sender = status["Sender"];
  EXPECT_EQ(sender["LiveAddress"], server_->Address());
  const Json six = {{kTerminalID, 6}};
  EXPECT_EQ(sender["ZReportFilesSent"], six);
  EXPECT_EQ(sender["TotalFilesSent"], six);
  EXPECT_EQ(sender["TotalAckFilesReceived"], six);
  EXPECT_TRUE(sender.contains("LastOnlineTime"));
  EXPECT_NE(sender["LastSendReceiveDuration"], "0s");
  EXPECT_EQ(status["DB"], Json::parse(R"({"ArchivedFiles":{}})"));
}

}  // namespace
}  // namespace varkoll::apitest
