// Z-reports through the executable: "varkoll -mode=api -no-tls" runs as a child inside the
// rig's namespaces, so it meets the rig's pcscd and the emulated drive, with its store file
// in the test's directory and the test fiscal server as its only address. The calls go over
// HTTP to "/rpc/api".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/harness.h"
#include "api/http_server.h"
#include "fiscal_server/fiscal_server.h"
#include "rig/rig.h"

namespace varkoll::apitest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;

const char kFactoryID[] = "479050324790503200001122334455667788";

// A free loopback port: bound, read back, released.
int FreePort() {
  api::Dispatcher d;
  auto s = api::Listen(HTTP(false), d);
  return s ? (*s)->Port() : 0;
}

class ZReportService : public rig::DriveRig {
 protected:
  void SetUp() override {
    rig::DriveRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = fiscalserver::FiscalServer::Start();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    service_.Stop();
    if (server_) server_->Stop();
    rig::DriveRig::TearDown();
  }

  // Starts the service on a fresh store with the given limit of Z-reports stored per close,
  // in the given zone, and waits until it answers.
  void StartService(uint32_t limit, const std::string& zone = "UTC") {
    service_.Stop();
    ++runs_;
    const std::string run = dir() + "/run" + std::to_string(runs_);
    std::filesystem::create_directories(run);
    WriteFile(run + "/config.ini", "[server]\naddress.0 = " + server_->Address() +
                                       "\n[sender]\nsync_interval = 3600\nsend_last_closed_zreports = " +
                                       std::to_string(limit) + "\n");
    port_ = FreePort();
    log_ = run + "/service.log";
    std::string err = service_.Start({"env", "TZ=" + zone, VARKOLL_BIN, "-config=" + run + "/config.ini", "-log=-",
                                      "-log-level=6", "-mode=api", "-no-tls", "-db=" + run + "/storage.db",
                                      "-address=127.0.0.1:" + std::to_string(port_), "-tls-dir=" + run + "/tls",
                                      "-factory-id=" + std::string(kFactoryID)},
                                     log_);
    ASSERT_TRUE(err.empty()) << err;
    // The first pass of the loop runs at start: wait for it, so no pass runs beside the test.
    ASSERT_TRUE(WaitLine("sync files with server ended"));
  }
  bool WaitLine(const std::string& want) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
      if (ReadFile(log_).find(want) != std::string::npos) return true;
      if (!service_.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no line with " << want << " in\n" << ReadFile(log_);
    return false;
  }
  Json Call(const std::string& method, const Json& params) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
    auto res = c.Post("/rpc/api", req.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << method << ": no answer";
      return Json::object();
    }
    return Json::parse(res->body);
  }
  Json Result(const std::string& method, const Json& params) {
    Json r = Call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << " " << r.dump();
    return r.value("result", Json::object());
  }
  // The Z-report files of the store, in the order of their record ids.
  Json ZReportFiles() {
    Json files = Result("ListFiles", {{"TableName", "ZReportFiles"}})["Files"];
    if (!files.is_array()) return Json::array();
    std::vector<Json> v(files.begin(), files.end());
    std::sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
      return std::stoull(a["RecID"].get<std::string>()) < std::stoull(b["RecID"].get<std::string>());
    });
    return Json(v);
  }
  rig::Emulator& Drive(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--fiscal-applet");
    return Insert(0, {.extra_args = extra});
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

  std::unique_ptr<fiscalserver::FiscalServer> server_;
  rig::Process service_;
  std::string log_;
  int port_ = 0;
  int runs_ = 0;
};

// In a zone with daylight saving, a time of the spring gap or of the repeated autumn hour
// reaches the drive with exactly the digits written.
TEST_F(ZReportService, OpenAndCloseSendTheWrittenDigits) {
  auto& drive = Drive();
  StartService(3, "Europe/Berlin");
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
    EXPECT_EQ(Result("OpenZReport", {{"Time", c.time}}), Json::parse(R"({"AppletVersion":"0321"})"));
    EXPECT_TRUE(Sent(drive, "0009000008" + c.packed)) << ::testing::PrintToString(drive.Commands());
    Result("CloseZReport", {{"Time", c.time}});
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
    StartService(c.limit);
    for (int day = 1; day <= 5; ++day) {
      const std::string date = "2024-03-0" + std::to_string(day);
      Result("OpenZReport", {{"Time", date + " 08:00:00"}});
      drive.ClearTrace();
      Json reply = Result("CloseZReport", {{"Time", date + " 20:00:00"}});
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
    const std::string log = ReadFile(log_);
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
    StartService(3);
    Result("OpenZReport", {{"Time", "2024-03-01 08:00:00"}});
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
    EXPECT_EQ(Result("GetZReportCount", Json::object())["Count"], 1);
    EXPECT_THAT(ZReportFiles(), IsEmpty());
    EXPECT_THAT(ReadFile(log_), HasSubstr(c.log));
    drive.Stop();
    WaitCard(0, false);
  }
}

TEST_F(ZReportService, ACloseTheDriveRefusesDoesNothingElse) {
  auto& drive = Drive({"--sw", "0F:9021"});
  StartService(3);
  Json r = Call("CloseZReport", {{"Time", "2024-03-01 20:00:00"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 36897);
  EXPECT_EQ(r["error"]["message"], "ERROR_CLOSE_ZREPORT_TIME_PAST");
  EXPECT_FALSE(Sent(drive, "0004"));
}

// One Z-report stored by index or number; every call a new file.
TEST_F(ZReportService, SendOneZReport) {
  auto& drive = Drive();
  StartService(0);
  Result("OpenZReport", {{"Time", "2024-03-01 08:00:00"}});
  Result("CloseZReport", {{"Time", "2024-03-01 20:00:00"}});
  Result("OpenZReport", {{"Time", "2024-03-02 08:00:00"}});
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
  const std::string log = ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("failed to get zreport number 9: "));
  EXPECT_THAT(log, HasSubstr("failed to get zreport index 3: "));
}

}  // namespace
}  // namespace varkoll::apitest
