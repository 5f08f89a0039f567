/*
 * Runs whole send cycles against the fake fiscal server and checks what each reply does to file
 * states, store calls, send limits and the locked-terminal list. Files are added to the fixture's
 * store, and Sync sends one request per terminal built from its pending files. The tests then read
 * back the requests the server decoded, along with the states, the recorded store calls and the
 * log. Further tests cover batching under the full-receipt limit, matching acknowledgements to
 * files, the applet-version filter, oversized requests, and failures that stay within one type or
 * terminal.
 */
#include <algorithm>

#include "build_info/build_info.h"
#include "fixture.h"

namespace varkoll::sender::testing {
namespace {

using fiscalserver::Script;

// Copies the string's characters into bytes, for comparing tags and headers.
bytes::Bytes B(const std::string& s) { return bytes::Bytes(s.begin(), s.end()); }

// The five types of a reply-code row, one file each, in request order.
const std::vector<storage::FileType> kRowTypes = {storage::kFullReceipt, storage::kZReport, storage::kReceipt,
                                                  storage::kAdvanceReceipt, storage::kCreditReceipt};

// One reply code and everything it should leave behind. locked says whether Sync must report the
// terminal, and level and msg name a log entry that must appear.
struct CodeRow {
  uint8_t code;
  std::string notice;
  std::vector<uint8_t> ackStatuses;  // per request file, for codes 0 and 1
  std::vector<std::string> states;   // per request file afterwards
  std::vector<StateCall> calls;      // the state changes asked of the store, in order
  uint32_t full, zreport, receipt;   // send limits afterwards
  bool locked;
  std::string level, msg;
};

// Expected calls for a code that treats all five files alike: one call per row type, in request
// order, each on record "1".
std::vector<StateCall> Each(const std::string& op, const std::string& state, const std::string& notice) {
  std::vector<StateCall> out;
  for (auto t : kRowTypes) out.push_back({op, t, "1", state, notice});
  return out;
}

// With code 0, each file's fate comes from its ack status: 0, 1, 2, 3 and 7 give sent, rejected,
// bad, banned and ack-error. Status 0 stores an ack record instead of a state, and any other
// status sets the state with the ack header as its notice. Codes 102 and 104 lower the full,
// z-report and receipt limits by one: 32 to 31, 13 to 12 and 16 to 15. Code 105 is unknown and is
// logged in hex as 69.
TEST_F(SenderTest, ReplyCodes) {
  const std::string t = kTID1;
  const std::vector<std::string> unchanged(5, "new");
  const std::vector<CodeRow> rows = {
      {0, "", {0, 1, 2, 3, 7}, {"sent", "rejected", "bad", "banned", "ack-error"},
       {{"ack", storage::kFullReceiptAck, "1", "", ""},
        {"set", storage::kZReport, "1", "rejected", "why-1"},
        {"set", storage::kReceipt, "1", "bad", "trace-2"},
        {"set", storage::kAdvanceReceipt, "1", "banned", "nope-3"},
        {"set", storage::kCreditReceipt, "1", "ack-error", "odd-7"}},
       32, 13, 16, false, "debug", "server status response is ok"},
      {1, "mind the gap", {0, 0, 0, 0, 0}, std::vector<std::string>(5, "sent"),
       {{"ack", storage::kFullReceiptAck, "1", "", ""},
        {"ack", storage::kZReportAck, "1", "", ""},
        {"ack", storage::kReceiptAck, "1", "", ""},
        {"ack", storage::kAdvanceReceiptAck, "1", "", ""},
        {"ack", storage::kCreditReceiptAck, "1", "", ""}},
       32, 13, 16, false, "info", "got notice for " + t + ": mind the gap"},
      {2, "later", {}, std::vector<std::string>(5, "postponed"), Each("postpone", "", "postponed"), 32, 13, 16, false,
       "error", "server status response is retry for " + t + ": later"},
      {10, "locked", {}, unchanged, {}, 32, 13, 16, true, "error",
       "server status response is not active for " + t + ": locked"},
      {11, "go away", {}, std::vector<std::string>(5, "banned"), Each("set", "banned", "banned"), 32, 13, 16, false,
       "warning", "banned " + t},
      {100, "syntax", {}, unchanged, {}, 32, 13, 16, false, "error",
       "server status response is bad message syntax for " + t + ": syntax"},
      {101, "struct", {}, unchanged, {}, 32, 13, 16, false, "error",
       "server status response is bad message struct for " + t + ": struct"},
      {102, "too big", {}, unchanged, {}, 31, 12, 15, false, "error",
       "server status response is too big message for " + t + ": will decrease files count"},
      {103, "trace-17.log", {}, unchanged, {}, 32, 13, 16, false, "error",
       "server status response is bad message crc32 for " + t + ": trace file trace-17.log"},
      {104, "too many", {}, unchanged, {}, 31, 12, 15, false, "error",
       "server status response is too many files for " + t + ": will decrease files count"},
      {105, "odd", {}, unchanged, {}, 32, 13, 16, false, "error",
       "unrecognized server status response 69 for " + t + ": odd"},
  };
  // Ack headers indexed by status, so status 2 carries "trace-2"; the entry for status 0 is never
  // read.
  const std::vector<std::string> headers = {"", "why-1", "trace-2", "nope-3", "", "", "", "odd-7"};
  for (const auto& row : rows) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    TearDown();
    SetUp();
    // Each row starts from an empty store, so every file gets record id "1".
    for (auto type : kRowTypes) ASSERT_EQ(Add(type, t, "0300", type == storage::kFullReceipt ? "42" : ""), "1");
    auto s = MakeSender();
    Script sc;
    sc.StatusCode = row.code;
    sc.ReasonCode = 7;
    sc.Notice = row.notice;
    // Statuses are set only as far as both the ack list and the row's list reach, so rows without
    // statuses leave the server's acks as they are. Headers are replaced only for non-zero
    // statuses.
    sc.Acks = [&](const m5::Request&, std::vector<m5::AckFile>& acks) {
      for (size_t k = 0; k < acks.size() && k < row.ackStatuses.size(); ++k) {
        acks[k].Status = row.ackStatuses[k];
        if (row.ackStatuses[k] != 0) acks[k].Header = B(headers[row.ackStatuses[k]]);
      }
    };
    server_->Push(sc);

    auto locked = s->Sync(true);

    for (size_t k = 0; k < kRowTypes.size(); ++k) EXPECT_EQ(StateOf(kRowTypes[k], "1"), row.states[k]) << k;
    EXPECT_EQ(db_->calls, row.calls);
    EXPECT_EQ(s->SendLimit(storage::kFullReceipt), row.full);
    EXPECT_EQ(s->SendLimit(storage::kZReport), row.zreport);
    EXPECT_EQ(s->SendLimit(storage::kReceipt), row.receipt);
    // These three types keep a limit of 1 whatever the code.
    for (auto fixed : {storage::kAdvanceReceipt, storage::kCreditReceipt, storage::kEncodedFullReceiptBody}) {
      EXPECT_EQ(s->SendLimit(fixed), 1u);
    }
    if (row.locked) {
      EXPECT_EQ(locked, (std::vector<LockedStateInfo>{{kFactory1, t, 7, "locked"}}));
    } else {
      EXPECT_TRUE(locked.empty());
    }
    EXPECT_TRUE(Logged(*log_, row.level, row.msg)) << log_->Text();
    // All five files travel in one request over a single connection.
    EXPECT_EQ(Conns(1).size(), 1u);
  }
}

// Three too-many-files replies lower the full-receipt limit from 2 to 1 and no further. The
// receipt limit starts at 1 and so stays at 1.
TEST_F(SenderTest, LowerLimitsStopAtOne) {
  auto s = *NewTCPSender({server_->Address()}, 2s, db_, 2, 1, 0, "m", std::nullopt);
  for (int i = 0; i < 3; ++i) {
    Add(storage::kFullReceipt);
    server_->Push(fiscalserver::Reply(m5::kReplyTooManyFiles));
    s->Sync(false);
  }
  EXPECT_EQ(s->SendLimit(storage::kFullReceipt), 1u);
  EXPECT_EQ(s->SendLimit(storage::kReceipt), 1u);
  EXPECT_EQ(s->SendLimit(storage::kZReport), 0u) << "a limit below 1 is left as it is";
}

// Files are added out of type order, yet the request lists them grouped by type: 1, 2, 3, 4, 5 and
// then 9. Each tag is the record id as text, so record 17 carries "17". kTID2's full receipt goes
// in a second connection with tag "2". With no sender information configured, the request names
// Varkoll, the machine name and the build version. Debug entries name full receipts by terminal
// and the given number, padded to 16 digits.
TEST_F(SenderTest, RequestAsTheServerDecodedIt) {
  // Added out of type order; record id 17 of the full receipts is given explicitly.
  Add(storage::kEncodedFullReceiptBody);
  Add(storage::kReceipt);
  Add(storage::kFullReceipt, kTID1, "0300", "5");
  Add(storage::kZReport);
  Add(storage::kCreditReceipt);
  Add(storage::kAdvanceReceipt);
  Add(storage::kReceipt);
  Add(storage::kFullReceipt, kTID1, "0300", "6", "17");
  Add(storage::kFullReceipt, kTID2, "0300", "7");
  auto s = MakeSender();
  EXPECT_TRUE(s->Sync(true).empty());

  auto conns = Conns(2);
  ASSERT_EQ(conns.size(), 2u) << "one connection per terminal";
  ASSERT_TRUE(conns[0].Request && conns[1].Request);
  EXPECT_EQ(conns[0].Frame.Version, 5);
  EXPECT_EQ(conns[0].Frame.TlvTag, 0x8A);
  const m5::Request& r = *conns[0].Request;
  EXPECT_EQ(r.TerminalID->String(), kTID1);
  EXPECT_TRUE(r.LocalTime.has_value());
  ASSERT_TRUE(r.SenderInfo);
  EXPECT_EQ(r.SenderInfo->Name, "Varkoll");
  EXPECT_EQ(r.SenderInfo->SN, "MACHINE-7");
  EXPECT_EQ(r.SenderInfo->Version, build_info::Version());

  struct Want {
    uint8_t type;
    bytes::Bytes tag;
  };
  const std::vector<Want> want = {{1, {0x31}},  {1, {0x31, 0x37}}, {2, {0x31}}, {3, {0x31}},
                                  {3, {0x32}},  {4, {0x31}},       {5, {0x31}}, {9, {0x31}}};
  ASSERT_EQ(r.Files.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(r.Files[k].Type, want[k].type) << k;
    EXPECT_EQ(r.Files[k].Tag, want[k].tag) << k;
    EXPECT_EQ(r.Files[k].Version, 10);
    EXPECT_EQ(r.Files[k].Header, (bytes::Bytes{0xAA, want[k].type}));
    EXPECT_EQ(r.Files[k].Body, (bytes::Bytes{0xBB, 0xCC}));
    EXPECT_EQ(r.Files[k].CryptoParamSet, 2);
  }
  EXPECT_EQ(conns[1].Request->TerminalID->String(), kTID2);
  ASSERT_EQ(conns[1].Request->Files.size(), 1u);
  EXPECT_EQ(conns[1].Request->Files[0].Tag, B("2"));
  EXPECT_TRUE(Logged(*log_, "debug", "preparing to send full-receipt file " + kTID1 + "-0000000000000005"));
  EXPECT_TRUE(Logged(*log_, "debug", "preparing to send full-receipt file " + kTID1 + "-0000000000000006"));
  EXPECT_EQ(StateOf(storage::kFullReceipt, "17"), "sent");
  EXPECT_EQ(StateOf(storage::kEncodedFullReceiptBody, "1"), "sent");
}

// Configured sender information is sent as given, replacing the default name, serial and version.
TEST_F(SenderTest, ConfiguredSenderInformationReplacesTheDefault) {
  Add(storage::kReceipt);
  auto s = *NewTCPSender({server_->Address()}, 2s, db_, 32, 16, 13, "MACHINE-7", m5::SenderInfo{{}, "Till", "SN-1", "2.0"});
  s->Sync(false);
  auto conns = Conns(1);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0].Request && conns[0].Request->SenderInfo);
  EXPECT_EQ(conns[0].Request->SenderInfo->Name, "Till");
  EXPECT_EQ(conns[0].Request->SenderInfo->SN, "SN-1");
  EXPECT_EQ(conns[0].Request->SenderInfo->Version, "2.0");
}

// Forty full receipts alternate between the two terminals. With a limit of 32, the first cycle
// takes the 32 lowest record ids in string order across both terminals, as one request per
// terminal. The remaining eight go in the second cycle, which adds two connections for four in
// all.
TEST_F(SenderTest, FortyFullReceiptsGoAsThirtyTwoInKeyOrderThenEight) {
  for (int i = 0; i < 40; ++i) Add(storage::kFullReceipt, i % 2 ? kTID2 : kTID1);
  std::vector<std::string> ids;
  for (int i = 1; i <= 40; ++i) ids.push_back(std::to_string(i));
  std::sort(ids.begin(), ids.end());  // key order: "10" before "9"
  auto s = MakeSender();
  s->Sync(true);
  std::vector<std::string> sent;
  for (const auto& c : Conns(2)) {
    ASSERT_TRUE(c.Request);
    for (const auto& f : c.Request->Files) sent.emplace_back(f.Tag.begin(), f.Tag.end());
  }
  ASSERT_EQ(server_->Connections().size(), 2u);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, std::vector<std::string>(ids.begin(), ids.begin() + 32));
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(StateOf(storage::kFullReceipt, ids[k]), k < 32 ? "sent" : "new");

  s->Sync(true);
  for (const auto& id : ids) EXPECT_EQ(StateOf(storage::kFullReceipt, id), "sent");
  EXPECT_EQ(Conns(4).size(), 4u);
}

// With one ack too few or one too many, the same warning text appears and the reply frame, TLV tag
// 8b, is dumped to the log. No state change reaches the store, so both files stay "new".
TEST_F(SenderTest, AcknowledgementCountMismatchStoresNothing) {
  struct Row {
    std::string name;
    std::function<void(std::vector<m5::AckFile>&)> edit;
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"missing", [](auto& a) { a.pop_back(); }, "request files count > response files count: 2 != 1"},
      {"extra", [](auto& a) { a.push_back(a.front()); }, "request files count > response files count: 2 != 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Add(storage::kFullReceipt);
    Add(storage::kReceipt);
    Script sc;
    sc.Acks = [&](const m5::Request&, std::vector<m5::AckFile>& a) { row.edit(a); };
    server_->Push(sc);
    MakeSender()->Sync(true);
    EXPECT_TRUE(Logged(*log_, "warning", row.warning)) << log_->Text();
    EXPECT_NE(log_->Text().find("Message {Version: 5, TlvTag: 8b, TlvSize: "), std::string::npos) << log_->Text();
    EXPECT_TRUE(db_->calls.empty());
    EXPECT_EQ(StateOf(storage::kFullReceipt, "1"), "new");
    EXPECT_EQ(StateOf(storage::kReceipt, "1"), "new");
  }
}

// Acks are applied by position, not by tag. Each position's tag is rewritten with a warning,
// printed in hex, so "1" shows as 31. File 2 takes the rejection, and file 1's ack record keeps
// the header the server sent for file 2.
TEST_F(SenderTest, AcknowledgementsAreAppliedByPosition) {
  Add(storage::kFullReceipt);
  Add(storage::kFullReceipt);
  Script sc;
  sc.Acks = [](const m5::Request&, std::vector<m5::AckFile>& a) {
    std::swap(a[0], a[1]);  // tags now in the wrong order
    a[1].Status = m5::kAckRejected;
    a[1].Header = B("no");
  };
  server_->Push(sc);
  MakeSender()->Sync(true);
  EXPECT_TRUE(Logged(*log_, "warning", "request file 0 tag 31 != response file tag 32, will rewrite response file tag"));
  EXPECT_TRUE(Logged(*log_, "warning", "request file 1 tag 32 != response file tag 31, will rewrite response file tag"));
  EXPECT_EQ(StateOf(storage::kFullReceipt, "1"), "sent");
  EXPECT_EQ(StateOf(storage::kFullReceipt, "2"), "rejected");
  auto ack = FetchOne(storage::kFullReceiptAck, "1");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ReceiptSeq, "2") << "the header is the one the server sent for the other file";
}

// Versions are read as hex in either case, and only the 03 series passes, so "321" is accepted as
// 0321. A text that does not parse is reported as 0000, and one past 16 bits as ffff. Each
// rejection is logged twice, and the whole batch, the valid full receipt included, stays "new".
TEST_F(SenderTest, AppletVersionOutsideThe03SeriesStoresNothing) {
  struct Row {
    std::string version, msg;
  };
  const std::vector<Row> rows = {{"0211", "unrecognized version: 0211"}, {"zz", "unrecognized version: 0000"},
                                 {"0321x", "unrecognized version: 0000"}, {"", "unrecognized version: 0000"},
                                 {"0x0300", "unrecognized version: 0000"}, {"-300", "unrecognized version: 0000"},
                                 {"10300", "unrecognized version: ffff"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    TearDown();
    SetUp();
    Add(storage::kFullReceipt, kTID1, "0300");  // the last file added decides
    Add(storage::kReceipt, kTID1, row.version);
    MakeSender()->Sync(true);
    EXPECT_EQ(CountLogged(*log_, "error", row.msg), 2u) << log_->Text();
    EXPECT_TRUE(db_->calls.empty());
    EXPECT_EQ(StateOf(storage::kFullReceipt, "1"), "new");
  }
  for (const std::string v : {"0300", "03ff", "03FF", "321"}) {
    SCOPED_TRACE(v);
    TearDown();
    SetUp();
    Add(storage::kReceipt, kTID1, v);
    MakeSender()->Sync(true);
    EXPECT_EQ(StateOf(storage::kReceipt, "1"), "sent");
  }
}

// Two full receipts of 1,100,000 bytes each make kTID1's request fail TLV encoding. That request
// is logged and skipped, while kTID2's receipt is still sent.
TEST_F(SenderTest, RequestTooLargeForAFrameIsNotSent) {
  storage::File big;
  big.Type = storage::kFullReceipt;
  big.TerminalID = kTID1;
  big.AppletVersion = "0300";
  big.Body = bytes::Bytes(1100000, 0x11);
  for (int i = 0; i < 2; ++i) {
    storage::File f = big;
    ASSERT_FALSE(real_->NewFile(f));
  }
  Add(storage::kReceipt, kTID2);
  MakeSender()->Sync(true);
  bool found = false;
  for (const auto& m : log_->Messages("error")) {
    found = found || m.rfind("failed to tlv encode request for " + kTID1 + ": ", 0) == 0;
  }
  EXPECT_TRUE(found) << log_->Text();
  auto conns = Conns(1);
  ASSERT_EQ(conns.size(), 1u) << "only the other terminal's request goes out";
  EXPECT_EQ(conns[0].Request->TerminalID->String(), kTID2);
  EXPECT_EQ(StateOf(storage::kFullReceipt, "1"), "new");
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "sent");
}

// A file already marked sent is not pending, so no connection is made.
TEST_F(SenderTest, NothingPendingSendsNothing) {
  Add(storage::kReceipt);
  db_->SetFileState(storage::kReceipt, "1", storage::kStateSent, "");
  EXPECT_TRUE(MakeSender()->Sync(true).empty());
  EXPECT_TRUE(server_->Connections().empty());
}

// A failed fetch of one table and a bad terminal id are each logged, and the receipt of a valid
// terminal is still sent.
TEST_F(SenderTest, UnreadableTypeAndBadTerminalIdLeaveTheRestGoing) {
  Add(storage::kZReport);
  Add(storage::kReceipt);
  Add(storage::kAdvanceReceipt, "not-a-terminal");
  db_->failFetch = {storage::kZReport};
  MakeSender()->Sync(true);
  bool fetch = false, tid = false;
  for (const auto& m : log_->Messages("error")) {
    fetch = fetch || m.rfind("failed to fetch z-report files: failed to read table z-report", 0) == 0;
    tid = tid || m.rfind("bad terminal id value: bad terminal id string value not-a-terminal", 0) == 0;
  }
  EXPECT_TRUE(fetch) << log_->Text();
  EXPECT_TRUE(tid) << log_->Text();
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "sent");
  EXPECT_EQ(StateOf(storage::kZReport, "1"), "new");
  EXPECT_EQ(StateOf(storage::kAdvanceReceipt, "1"), "new");
}

// The one scripted reply, not active with reason 3, answers kTID1's request, which goes first.
// kTID1 is reported locked and its file stays new, while kTID2's file is sent. The next cycle
// sends kTID1's file normally.
TEST_F(SenderTest, NotActiveTerminalIsReportedWhileOthersAreServed) {
  Add(storage::kReceipt, kTID1);
  Add(storage::kReceipt, kTID2);
  server_->Push(fiscalserver::Reply(m5::kReplyNotActive, "locked by tax office", 3));
  auto s = MakeSender();
  EXPECT_EQ(s->Sync(true), (std::vector<LockedStateInfo>{{kFactory1, kTID1, 3, "locked by tax office"}}));
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "new");
  EXPECT_EQ(StateOf(storage::kReceipt, "2"), "sent");
  EXPECT_TRUE(s->Sync(true).empty());
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "sent");
}

// A banned reply marks only the files in that request; a file added afterwards is sent normally.
TEST_F(SenderTest, BannedRequestLeavesLaterFilesSending) {
  Add(storage::kReceipt);
  auto s = MakeSender();
  server_->Push(fiscalserver::Reply(m5::kReplyBanned));
  s->Sync(true);
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "banned");
  Add(storage::kReceipt);
  s->Sync(true);
  EXPECT_EQ(StateOf(storage::kReceipt, "2"), "sent");
}

}  // namespace
}  // namespace varkoll::sender::testing
