#include "codec/bcd/bcd.h"
#include "fixture.h"

namespace varkoll::sender::testing {
namespace {

bytes::Bytes B(const std::string& s) { return bytes::Bytes(s.begin(), s.end()); }

// The terminal id bytes followed by the packed number, as the test server writes headers.
bytes::Bytes Header(uint64_t number) {
  bytes::Bytes h = {'U', 'Z', 0, 0, 0, 0, 0, 1};
  auto n = codec::bcd::NewBCD8fromLong(number).value();
  h.insert(h.end(), n.Raw().begin(), n.Raw().end());
  return h;
}

m5::File ReqFile(storage::FileType type, const std::string& recID) {
  m5::File f;
  f.Type = type;
  f.Tag = B(recID);
  return f;
}

m5::AckFile Ack(uint8_t status, const std::string& recID, bytes::Bytes header, bytes::Bytes body = {}) {
  m5::AckFile a;
  a.Status = status;
  a.Tag = B(recID);
  a.Header = std::move(header);
  a.Body = std::move(body);
  return a;
}

bool LoggedPrefix(const testsupport::LogCapture& log, const std::string& level, const std::string& prefix) {
  for (const auto& m : log.Messages(level)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(SenderTest, AcceptedFullReceiptIsStoredUnderItsRecordId) {
  Add(storage::kFullReceipt, kTID1, "0300", "42", "17");
  auto s = MakeSender();
  s->receiveV0300(kFactory1, kTID1, "0301", ReqFile(storage::kFullReceipt, "17"),
                  Ack(0, "17", Header(42), {0xB0, 0xD1}));
  auto ack = FetchOne(storage::kFullReceiptAck, "17");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, storage::kFullReceiptAck);
  EXPECT_EQ(ack->Version, 1);
  EXPECT_EQ(ack->FactoryID, kFactory1);
  EXPECT_EQ(ack->TerminalID, kTID1);
  EXPECT_EQ(ack->AppletVersion, "0301");
  EXPECT_EQ(ack->ReceiptSeq, "42");
  EXPECT_EQ(ack->CloseTime, "");
  EXPECT_EQ(ack->State.String(), "new");
  EXPECT_EQ(ack->Header, Header(42));
  EXPECT_EQ(ack->Body, (bytes::Bytes{0xB0, 0xD1}));
  EXPECT_EQ(ack->CreateTime.size(), 19u);
  EXPECT_EQ(ack->CryptoParamSet, 0);
  EXPECT_EQ(StateOf(storage::kFullReceipt, "17"), "sent");
  auto& st = s->Statistics();
  EXPECT_EQ(st.TotalFilesSent, (Counts{{kTID1, 1}}));
  EXPECT_EQ(st.FullReceiptFilesSent, (Counts{{kTID1, 1}}));
  EXPECT_EQ(st.TotalAckFilesReceived, (Counts{{kTID1, 1}}));
  EXPECT_TRUE(Logged(*log_, "debug", "saved full-receipt with RecID: 17"));
}

TEST_F(SenderTest, NumberFromTheAcknowledgementHeader) {
  struct Row {
    std::string name;
    storage::FileType type;
    bytes::Bytes header;
    std::string receiptSeq, closeTime;
    std::string errorPrefix;  // empty: no error entry
  };
  bytes::Bytes eight = Header(0);
  eight.resize(8);
  bytes::Bytes twenty = Header(5);
  twenty.resize(20);
  bytes::Bytes nibble = Header(5);
  nibble[9] = 0xA0;
  const std::string seqErr = "failed to fetch receipt seq from ack file header : ";
  const std::string zErr = "failed to fetch zreport number from ack file header : ";
  const std::vector<Row> rows = {
      {"z-report 7", storage::kZReport, Header(7), "", "7", ""},
      {"receipt 9", storage::kReceipt, Header(9), "9", "", ""},
      {"advance receipt reads nothing", storage::kAdvanceReceipt, twenty, "", "", ""},
      {"credit receipt reads nothing", storage::kCreditReceipt, bytes::Bytes{1}, "", "", ""},
      {"encoded body reads nothing", storage::kEncodedFullReceiptBody, Header(3), "", "", ""},
      {"8 bytes: zero", storage::kFullReceipt, eight, "0", "", ""},
      {"16 bytes of digits", storage::kFullReceipt, Header(9999999999999999ull), "9999999999999999", "", ""},
      {"5 bytes", storage::kFullReceipt, bytes::Bytes(5, 0x11), "0", "", seqErr + "ack file header size 5 byte"},
      {"20 bytes", storage::kFullReceipt, twenty, "0", "", seqErr + "bad bcd number len 12, should be 8 or less"},
      {"nibble above 9", storage::kFullReceipt, nibble, "0", "", seqErr + "not a bcd number"},
      {"z-report 5 bytes", storage::kZReport, bytes::Bytes(5, 0x11), "", "0", zErr + "ack file header size 5 byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    const std::string id = Add(row.type);
    auto s = MakeSender();
    s->receiveV0300(kFactory1, kTID1, "0300", ReqFile(row.type, id), Ack(0, id, row.header));
    auto ack = FetchOne(storage::FileTypeToAckType(row.type), id);
    ASSERT_TRUE(ack) << "stored whatever the header holds";
    EXPECT_EQ(ack->ReceiptSeq, row.receiptSeq);
    EXPECT_EQ(ack->CloseTime, row.closeTime);
    EXPECT_EQ(ack->Header, row.header);
    EXPECT_EQ(StateOf(row.type, id), "sent");
    if (row.errorPrefix.empty()) {
      EXPECT_TRUE(log_->Messages("error").empty()) << log_->Text();
    } else {
      EXPECT_TRUE(LoggedPrefix(*log_, "error", row.errorPrefix)) << log_->Text();
    }
  }
}

TEST_F(SenderTest, SecondAcceptedAcknowledgementKeepsTheFirstRecord) {
  const std::string id = Add(storage::kReceipt);
  auto s = MakeSender();
  s->receiveV0300(kFactory1, kTID1, "0300", ReqFile(storage::kReceipt, id), Ack(0, id, Header(1)));
  ASSERT_FALSE(real_->SetFileState(storage::kReceipt, id, storage::kStateNew, "reset to new"));
  s->receiveV0300(kFactory1, kTID1, "0300", ReqFile(storage::kReceipt, id), Ack(0, id, Header(2)));
  EXPECT_TRUE(log_->Messages("error").empty()) << log_->Text();
  EXPECT_EQ(StateOf(storage::kReceipt, id), "sent");
  auto ack = FetchOne(storage::kReceiptAck, id);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ReceiptSeq, "1");
  EXPECT_EQ(s->Statistics().TotalAckFilesReceived, (Counts{{kTID1, 2}}));
}

TEST_F(SenderTest, RefusedAcknowledgements) {
  struct Row {
    uint8_t status;
    std::string header, state, warning;
  };
  const std::string t = kTID1;
  const std::vector<Row> rows = {
      {1, "rejected by policy", "rejected", "file type z-report for " + t + " was rejected by server: rejected by policy"},
      {2, "trace-9.log", "bad",
       "file type z-report for " + t + " was rejected by server because of error, trace file: trace-9.log"},
      {3, "what", "banned", "file type z-report for " + t + " was rejected by server because of unrecognized file type"},
      {7, "seven", "ack-error", "received unrecognized status 7 of ack file type 2 for " + t},
      {0xAB, "", "ack-error", "received unrecognized status ab of ack file type 2 for " + t},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    TearDown();
    SetUp();
    const std::string id = Add(storage::kZReport);
    auto s = MakeSender();
    s->receiveV0300(kFactory1, t, "0300", ReqFile(storage::kZReport, id), Ack(row.status, id, B(row.header)));
    EXPECT_EQ(StateOf(storage::kZReport, id), row.state);
    EXPECT_EQ(db_->calls, (std::vector<StateCall>{{"set", storage::kZReport, id, row.state, row.header}}));
    EXPECT_TRUE(Logged(*log_, "warning", row.warning)) << log_->Text();
    EXPECT_FALSE(FetchOne(storage::kZReportAck, id));
    EXPECT_EQ(s->Statistics().TotalFilesSent, (Counts{{t, 1}}));
    EXPECT_EQ(s->Statistics().ZReportFilesSent, (Counts{{t, 1}}));
    EXPECT_TRUE(s->Statistics().TotalAckFilesReceived.empty());
  }
}

TEST_F(SenderTest, EachTypeCountsUnderItsOwnMap) {
  struct Row {
    storage::FileType type;
    Counts sender::Stats::*map;
  };
  const std::vector<Row> rows = {
      {storage::kFullReceipt, &sender::Stats::FullReceiptFilesSent},
      {storage::kZReport, &sender::Stats::ZReportFilesSent},
      {storage::kReceipt, &sender::Stats::ReceiptFilesSent},
      {storage::kAdvanceReceipt, &sender::Stats::AdvanceReceiptFilesSent},
      {storage::kCreditReceipt, &sender::Stats::CreditReceiptFilesSent},
      {storage::kEncodedFullReceiptBody, &sender::Stats::EncodedFullReceiptBodyFilesSent},
  };
  const std::vector<Counts sender::Stats::*> all = {
      &sender::Stats::FullReceiptFilesSent,    &sender::Stats::ZReportFilesSent,
      &sender::Stats::ReceiptFilesSent,        &sender::Stats::AdvanceReceiptFilesSent,
      &sender::Stats::CreditReceiptFilesSent,  &sender::Stats::EncodedFullReceiptBodyFilesSent};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type.String());
    auto s = MakeSender();
    // Rejected: counted as sent all the same.
    s->receiveV0300(kFactory1, kTID2, "0300", ReqFile(row.type, "1"), Ack(1, "1", {}));
    auto& st = s->Statistics();
    EXPECT_EQ(st.TotalFilesSent, (Counts{{kTID2, 1}}));
    for (auto m : all) EXPECT_EQ((st.*m).size(), m == row.map ? 1u : 0u);
    EXPECT_TRUE(st.TotalAckFilesReceived.empty());
  }
}

TEST_F(SenderTest, RetryLaterMovesAlongThePostponedChain) {
  struct Row {
    storage::FileState before;
    std::string after;
  };
  const std::vector<Row> rows = {{storage::kStateNew, "postponed"},
                                 {storage::kStatePostponed, "postponed-1"},
                                 {storage::kStatePostponed9, "rejected"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before.String());
    TearDown();
    SetUp();
    const std::string id = Add(storage::kReceipt);
    ASSERT_FALSE(real_->SetFileState(storage::kReceipt, id, row.before, ""));
    server_->Push(fiscalserver::Reply(m5::kReplyRetryLater, "busy"));
    MakeSender()->Sync(false);
    EXPECT_EQ(StateOf(storage::kReceipt, id), row.after);
    EXPECT_TRUE(Logged(*log_, "debug", "server did not accept receipt record " + id));
  }
}

TEST_F(SenderTest, StoreFailuresAreLoggedAndChangeNothingElse) {
  struct Row {
    std::string name;
    std::function<void(RecordingDB&)> fail;
    uint8_t code, ackStatus;
    std::string msg;
    std::string state;  // of the file afterwards
    uint64_t acks;      // TotalAckFilesReceived afterwards
  };
  const std::vector<Row> rows = {
      {"save ack", [](RecordingDB& d) { d.failSaveAck = true; }, 0, 0,
       "failed to save ack file receipt-ack: disk unplugged", "new", 0},
      {"set state", [](RecordingDB& d) { d.failSetState = true; }, 0, 1,
       "failed to set file receipt state rejected: disk unplugged", "new", 0},
      {"postpone", [](RecordingDB& d) { d.failPostpone = true; }, 2, 0,
       "failed to postpone receipt record 1: disk unplugged", "new", 0},
      {"ban", [](RecordingDB& d) { d.failSetState = true; }, 11, 0, "failed to set file receipt state: disk unplugged",
       "new", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Add(storage::kReceipt);
    row.fail(*db_);
    fiscalserver::Script sc;
    sc.StatusCode = row.code;
    sc.Acks = [&](const m5::Request&, std::vector<m5::AckFile>& a) { a[0].Status = row.ackStatus; };
    server_->Push(sc);
    auto s = MakeSender();
    s->Sync(true);
    EXPECT_TRUE(Logged(*log_, "error", row.msg)) << log_->Text();
    EXPECT_EQ(StateOf(storage::kReceipt, "1"), row.state);
    EXPECT_EQ(s->Statistics().TotalAckFilesReceived[kTID1], row.acks);
    EXPECT_FALSE(FetchOne(storage::kReceiptAck, "1"));
  }
}

}  // namespace
}  // namespace varkoll::sender::testing
