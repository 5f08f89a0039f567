// The store and sender methods through JSON-RPC on a real store file: counts per terminal,
// the table lists, the reset of a file, the sync and clean requests and the status.
#include "api/store_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "api/harness.h"
#include "api/methods.h"
#include "logger/logger.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "timetext/timetext.h"

namespace varkoll::apitest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// Every file Add stores carries this factory id, and ListFiles must give it back unchanged.
const char kFactoryID[] = "479050324790503200001122334455667788";

// A sender reporter with fixed values, so the Status test can compare the Sender part field by
// field without a running sender.
class FixedStats : public api::SenderStatsReporter {
 public:
  dto::SenderStatus Stats() override {
    dto::SenderStatus s;
    s.LiveAddress = "127.0.0.1:7777";
    s.LastSendReceiveDuration = "1.5s";
    // One terminal with three files, so Status must render TotalFilesSent as the JSON object
    // {"T1":3}.
    s.TotalFilesSent = {{"T1", 3}};
    return s;
  }
};

// Each test gets a fresh store file under TempDir, an Api on it and a dispatcher. The fixture
// keeps the same sync and clean triggers the Api uses, so tests can see and take the requests the
// methods put.
class StoreMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::Options o;
    // A fixed clock keeps any time the store stamps the same from run to run.
    o.Clock = [] { return std::chrono::system_clock::from_time_t(1710000000); };  // March 2024
    auto db = storage::NewKeyValueStorage(TempDir() + "/store.db", o);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    api::ApiSettings s;
    s.appVersion = "t";
    s.db = db_;
    // The Api gets the fixture's own trigger objects, so ResendUnsent and CleanDB act on sync_ and
    // clean_.
    s.startSync = sync_;
    s.startClean = clean_;
    s.senderStatsReporter = std::make_shared<FixedStats>();
    api_ = std::move(*api::NewApi(std::move(s)));
    // Registering on d_ makes each method reachable through Call under the "Api." prefix.
    api::RegisterMethods(d_, *api_);
  }
  Json Call(const std::string& method, const Json& params = Json::object()) {
    Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
    auto r = d_.Handle({"127.0.0.1:1"}, req.dump());
    return Json::parse(r.body);
  }
  // Stores one file with fixed times and a two-byte header and body, and returns f.RecID as
  // NewFile left it. Tests then use it as the file's record id. A second file of the same type and
  // terminal gets its own seq.
  std::string Add(storage::FileType type, const std::string& terminal, const std::string& seq = "1") {
    storage::File f;
    f.Type = type;
    f.FactoryID = kFactoryID;
    f.TerminalID = terminal;
    f.ReceiptSeq = seq;
    f.CloseTime = "2024-03-09 10:00:00";
    f.CreateTime = "2024-03-09 10:00:01";
    f.Header = {1, 2};
    f.Body = {3, 4};
    // EXPECT rather than ASSERT, so a refused file lets the test go on and fail at its own checks.
    EXPECT_EQ(db_->NewFile(f), nullptr);
    return f.RecID;
  }
  // Marks a file sent by storing its acknowledgement, which waits in "new".
  void Acknowledge(storage::FileType type, const std::string& recID, const std::string& terminal) {
    storage::File ack;
    ack.RecID = recID;
    // The ack carries the file's record id and the ack type of its file type, which pairs it with
    // that file.
    ack.Type = storage::FileTypeToAckType(type);
    ack.TerminalID = terminal;
    EXPECT_EQ(db_->SaveAckFileSentRecFile(ack), nullptr);
  }
  // The State of each row ListFiles gives for the table, in listed order.
  std::vector<std::string> States(const std::string& table) {
    std::vector<std::string> out;
    const Json reply = Call("ListFiles", {{"TableName", table}});
    for (const Json& item : reply["result"]["Files"])
      out.push_back(item["State"].get<std::string>());
    return out;
  }

  std::shared_ptr<storage::DB> db_;
  // Created with the fixture, before SetUp, so SetUp can hand them to the Api.
  std::shared_ptr<api::SyncTrigger> sync_ = std::make_shared<api::SyncTrigger>();
  std::shared_ptr<api::CleanTrigger> clean_ = std::make_shared<api::CleanTrigger>();
  std::unique_ptr<api::Api> api_;
  api::Dispatcher d_;
};

TEST_F(StoreMethods, CountsOfAnEmptyStoreAreEmptyMaps) {
  for (const char* method : {"GetUnsentCount", "GetAckCount"}) {
    SCOPED_TRACE(method);
    // Both counts answer 0 with an empty TerminalID object, not null or a missing key.
    EXPECT_EQ(Call(method)["result"], Json::parse(R"({"Count":0,"TerminalID":{}})"));
  }
}

// T1 gets one file of each of the five counted types, T2 a receipt and a Z-report, and T3 an
// encoded body and a postponed receipt. Unsent is then 5 for T1 plus 1 for T2, whose Z-report is
// sent, giving 6. The ack count holds only T2's Z-report ack, giving 1.
TEST_F(StoreMethods, CountsTakeOnlyNewFilesOfTheirTablesPerTerminal) {
  for (storage::FileType t :
       {storage::kFullReceipt, storage::kZReport, storage::kReceipt, storage::kAdvanceReceipt, storage::kCreditReceipt})
    Add(t, "T1");
  Add(storage::kReceipt, "T2");
  // Neither the encoded bodies nor a postponed file wait in "new" of a counted table.
  std::string body = Add(storage::kEncodedFullReceiptBody, "T3");
  std::string postponed = Add(storage::kReceipt, "T3", "2");
  // Postponing moves the second T3 receipt out of "new", so T3 is absent from the unsent count.
  ASSERT_EQ(db_->PostponeFile(storage::kReceipt, postponed, "no answer"), nullptr);
  // Sent files leave the unsent count; their acknowledgements wait for the drive.
  std::string sent = Add(storage::kZReport, "T2");
  Acknowledge(storage::kZReport, sent, "T2");
  // This ack belongs to the encoded body table, which the ack count leaves out.
  Acknowledge(storage::kEncodedFullReceiptBody, body, "T3");

  EXPECT_EQ(Call("GetUnsentCount")["result"], Json::parse(R"({"Count":6,"TerminalID":{"T1":5,"T2":1}})"));
  EXPECT_EQ(Call("GetAckCount")["result"], Json::parse(R"({"Count":1,"TerminalID":{"T2":1}})"));
}

// Rows differ by table: Z-report rows carry CloseTime without ReceiptSeq, and receipt rows carry
// ReceiptSeq without CloseTime.
TEST_F(StoreMethods, ListFilesGivesTheRowFormOfTheTable) {
  std::string z = Add(storage::kZReport, "T1");
  std::string r1 = Add(storage::kReceipt, "T1", "7");
  std::string r2 = Add(storage::kReceipt, "T2", "8");
  Acknowledge(storage::kZReport, z, "T1");

  Json zr = Call("ListFiles", {{"TableName", "ZReportFiles"}})["result"]["Files"];
  ASSERT_EQ(zr.size(), 1u);
  EXPECT_EQ(zr[0]["RecID"], z);
  EXPECT_EQ(zr[0]["FactoryID"], kFactoryID);
  EXPECT_EQ(zr[0]["TerminalID"], "T1");
  EXPECT_EQ(zr[0]["CloseTime"], "2024-03-09 10:00:00");
  // "sent" because Acknowledge stored an ack for this Z-report.
  EXPECT_EQ(zr[0]["State"], "sent");
  EXPECT_EQ(zr[0]["CreateTime"], "2024-03-09 10:00:01");
  EXPECT_FALSE(zr[0].contains("ReceiptSeq"));

  Json rr = Call("ListFiles", {{"TableName", "ReceiptFiles"}})["result"]["Files"];
  ASSERT_EQ(rr.size(), 2u);
  // Rows come back in the order the files were added.
  EXPECT_EQ(rr[0]["RecID"], r1);
  EXPECT_EQ(rr[0]["ReceiptSeq"], "7");
  EXPECT_EQ(rr[1]["RecID"], r2);
  EXPECT_EQ(rr[1]["TerminalID"], "T2");
  EXPECT_EQ(rr[1]["State"], "new");
  EXPECT_FALSE(rr[0].contains("CloseTime"));

  // An acknowledgement table of Z-reports lists Z-report rows too.
  Json za = Call("ListFiles", {{"TableName", "ZReportAckFiles"}})["result"]["Files"];
  ASSERT_EQ(za.size(), 1u);
  EXPECT_TRUE(za[0].contains("CloseTime"));
  EXPECT_EQ(za[0]["State"], "new");
}

TEST_F(StoreMethods, ListFilesOfAnUnlistedTableIsAnEmptySuccess) {
  Add(storage::kEncodedFullReceiptBody, "T1");
  Add(storage::kReceipt, "T1");
  // Names match case by case, and known tables outside the list give an empty list, not an error,
  // even when the store holds such files.
  for (const char* name : {"", "receiptFiles", "EncodedFullReceiptBodyFiles", "FullReceiptArchive"}) {
    SCOPED_TRACE(name);
    Json r = Call("ListFiles", {{"TableName", name}});
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(r["result"], Json::parse(R"({"Files":[]})"));
  }
}

// The receipt starts "rejected"; the Z-report is acknowledged and its ack set to "ack", so each
// table holds a state other than "new".
TEST_F(StoreMethods, SetFileStateResetsOnlyFileTablesAndAlwaysToNew) {
  std::string r = Add(storage::kReceipt, "T1");
  ASSERT_EQ(db_->SetFileState(storage::kReceipt, r, storage::kStateRejected, "refused"), nullptr);
  std::string z = Add(storage::kZReport, "T1");
  Acknowledge(storage::kZReport, z, "T1");
  ASSERT_EQ(db_->SetFileState(storage::kZReportAck, z, storage::kStateAck, ""), nullptr);

  struct Case {
    std::string table, recID, state;
  };
  // Unknown names and acknowledgement tables change nothing and still succeed.
  for (const Case& c : std::vector<Case>{{"receiptfiles", r, "new"},
                                         {"ZReportAckFiles", z, "new"},
                                         {"ReceiptAckFiles", r, "new"}}) {
    SCOPED_TRACE(c.table);
    // Each call answers with an empty object whether or not it changed anything.
    Json res = Call("SetFileState", {{"TableName", c.table}, {"RecID", c.recID}, {"State", c.state}});
    EXPECT_EQ(res["result"], Json::object());
  }
  // The rejected receipt and the ack still in "ack" show that the three calls above left the store
  // as it was.
  EXPECT_THAT(States("ReceiptFiles"), ElementsAre("rejected"));
  EXPECT_THAT(States("ZReportAckFiles"), ElementsAre("ack"));

  // The state asked for is not used: a reset is always to "new".
  for (const Case& c : std::vector<Case>{{"ReceiptFiles", r, "sent"}, {"ZReportFiles", z, "banned"}}) {
    SCOPED_TRACE(c.table);
    Json res = Call("SetFileState", {{"TableName", c.table}, {"RecID", c.recID}, {"State", c.state}});
    EXPECT_EQ(res["result"], Json::object());
  }
  EXPECT_THAT(States("ReceiptFiles"), ElementsAre("new"));
  EXPECT_THAT(States("ZReportFiles"), ElementsAre("new"));
  // Both files are back in "new", so unsent is 2: the receipt and the Z-report of T1.
  EXPECT_EQ(Call("GetUnsentCount")["result"]["Count"], 2);
}

// The first call fills the trigger's single slot. The second sees it pending and only logs,
// returning at once instead of blocking in Put.
TEST_F(StoreMethods, ResendUnsentKeepsOneWaitingRequest) {
  testsupport::LogCapture log(logger::kDebug);
  EXPECT_EQ(Call("ResendUnsent")["result"], Json::object());
  EXPECT_TRUE(sync_->Pending());
  EXPECT_EQ(Call("ResendUnsent")["result"], Json::object());
  auto debug = log.Messages("debug");
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "started sync manualy"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "sync already in progress"), 1);
  // Both calls give one pass.
  EXPECT_TRUE(sync_->Wait(0s));
  EXPECT_FALSE(sync_->Wait(0s));
}

// CleanDB blocks in its hand-over until a Wait takes the request, because the clean trigger keeps
// nothing for later.
TEST_F(StoreMethods, CleanDBReturnsOnceTheCleaningLoopTakesTheRequest) {
  auto call = std::async(std::launch::async, [&] { return Call("CleanDB"); });
  // The loop is busy (not waiting): the call waits.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  // Here Wait stands in for the cleaning loop, and taking the request lets the call return its
  // empty result.
  EXPECT_TRUE(clean_->Wait(1h));
  EXPECT_EQ(call.get()["result"], Json::object());
}

TEST_F(StoreMethods, StatusCarriesStartTimeSenderAndArchive) {
  db_->ArchiveFile("receipt-1", bytes::Bytes{1}, bytes::Bytes{2});
  Json r = Call("Status")["result"];
  // Compared through timetext::Short, the text form Status gives StartTime.
  EXPECT_EQ(r["StartTime"], timetext::Short(api_->StartTime()));
  EXPECT_EQ(r["Sender"]["LiveAddress"], "127.0.0.1:7777");
  EXPECT_EQ(r["Sender"]["LastSendReceiveDuration"], "1.5s");
  EXPECT_EQ(r["Sender"]["TotalFilesSent"], Json::parse(R"({"T1":3})"));
  Json archived = Json::object();
  // The expected map is built from GetArchivedFilesCount itself, so the check is that Status
  // copies the store's per-month counts, whatever keys they use.
  for (const auto& [month, n] : db_->GetArchivedFilesCount()) archived[month] = n;
  EXPECT_TRUE(r["DB"]["ArchivedFiles"].is_object());
  EXPECT_EQ(r["DB"]["ArchivedFiles"], archived);
}

}  // namespace
}  // namespace varkoll::apitest
