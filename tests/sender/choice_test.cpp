/*
 * Exercises how the TCP sender picks server addresses, bounds its send limits, reports broken
 * exchanges, answers fiscal-sign queries, waits for a running cycle and snapshots its statistics.
 * Each test builds a sender against the fixture's fake fiscal server, captured log and store, then
 * checks the sender's state and the log entries. Which addresses were dialled is read back from
 * the "failed to connect to" warnings, in log order. Table tests call TearDown and SetUp for each
 * row, so every row starts with a fresh server, log and store.
 */
#include <future>
#include <thread>

#include "codec/bcd/bcd.h"
#include "fixture.h"
#include "hex/hex.h"
#include "netio/netio.h"

namespace varkoll::sender::testing {
namespace {

using codec::message::Message;
using fiscalserver::Misbehaviour;
using fiscalserver::Script;
using Clock = std::chrono::steady_clock;

// Builds the smallest request the sender carries: an m5 request for kTID1 stamped with the current
// time, encoded and wrapped as a version 5 frame with TLV tag 0x8A and the body's size. value()
// presumes that both the terminal id parse and the encoding succeed.
Message Frame() {
  m5::Request r;
  r.TerminalID = codec::NewTerminalIDFromString(kTID1).value();
  r.LocalTime = std::chrono::system_clock::now();
  auto body = r.Encode().value();
  return Message{5, 0x8A, static_cast<int32_t>(body.size()), body, {}};
}

// The addresses of the failed connects, in log order.
std::vector<std::string> ConnectFailures(const testsupport::LogCapture& log) {
  std::vector<std::string> out;
  const std::string prefix = "failed to connect to ";
  for (const auto& m : log.Messages("warning")) {
    // The address runs from the end of the prefix to the first ": ", which a host:port text never
    // holds. A message without ": " yields npos, and substr then keeps the rest of the message.
    if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size(), m.find(": ") - prefix.size()));
  }
  return out;
}

// The rows show that the three given limits may add up to 61 but not to 62. The cycle tests show
// the other three types each keep a limit of 1, which brings 61 up to 64. With 2^32−1, 16 and 13,
// a 32-bit sum wraps to 28, so that row fails only if the check does not add in 32 bits.
TEST(NewTCPSender, SendLimitsTogetherAtMost64) {
  struct Row {
    uint32_t full, receipt, zreport;
    bool ok;
  };
  const std::vector<Row> rows = {
      {32, 16, 13, true},  {32, 16, 14, false}, {61, 0, 0, true}, {62, 0, 0, false},
      {0, 0, 0, true},     {4294967295u, 16, 13, false},  // would wrap to 31 in 32 bits
      {4294967295u, 4294967295u, 4294967295u, false},
  };
  for (const auto& r : rows) {
    auto s = NewTCPSender({}, 1s, nullptr, r.full, r.receipt, r.zreport, "m", std::nullopt);
    EXPECT_EQ(s.has_value(), r.ok) << r.full << " " << r.receipt << " " << r.zreport;
    if (!s) {
      // The error wraps ErrIllegalArgument. Its %+v form prints the message, then the wrapped
      // error's text indented on the next line.
      EXPECT_TRUE(errors::Is(s.error(), ErrIllegalArgument));
      EXPECT_EQ(fmt::Sprintf("%+v", s.error()),
                "summ of send files count limit should not exceed 64\n  illegal argument\n");
    } else {
      EXPECT_EQ((*s)->SendLimit(storage::kFullReceipt), r.full);
      EXPECT_EQ((*s)->SendLimit(storage::kReceipt), r.receipt);
      EXPECT_EQ((*s)->SendLimit(storage::kZReport), r.zreport);
      // -1 means no safe choice has taken an address yet.
      EXPECT_EQ((*s)->CurrentAddress(), -1);
    }
  }
}

// Every address refuses, so each safe try dials just one: the next one after the position,
// wrapping after the last. Four tries dial 0, 1, 2 and then 0 again, which leaves the position at
// 0, and each exchange records a single error.
TEST_F(SenderTest, SafeChoiceTakesTheAddressesInTurn) {
  const std::vector<std::string> a = {fiscalserver::RefusedAddress(), fiscalserver::RefusedAddress(),
                                      fiscalserver::RefusedAddress()};
  auto s = MakeSender(a);
  for (int i = 0; i < 4; ++i) {
    auto ex = s->trySendSafe(Frame());
    EXPECT_FALSE(ex.reply);
    EXPECT_EQ(ex.errs.size(), 1u);
  }
  EXPECT_EQ(ConnectFailures(*log_), (std::vector<std::string>{a[0], a[1], a[2], a[0]}));
  EXPECT_EQ(s->CurrentAddress(), 0);
}

// The first safe try moves the position to 0. Once a[1] is marked live, the next try dials a[1]
// first. The position's next address would be a[1] again, and because it has just failed it is
// passed over for a[2], which answers. So a[1] is the only error, a[2] becomes live, and the
// position lands on 2.
TEST_F(SenderTest, SafeChoiceSkipsTheLiveAddressThatJustFailed) {
  const std::vector<std::string> a = {fiscalserver::RefusedAddress(), fiscalserver::RefusedAddress(),
                                      server_->Address()};
  auto s = MakeSender(a);
  EXPECT_FALSE(s->trySendSafe(Frame()).reply);  // takes a[0]
  s->Statistics().LiveAddress = a[1];
  auto ex = s->trySendSafe(Frame());
  ASSERT_TRUE(ex.reply);
  EXPECT_EQ(ConnectFailures(*log_), (std::vector<std::string>{a[0], a[1]}));
  EXPECT_EQ(ex.errs.size(), 1u);
  EXPECT_TRUE(ex.errs.count(a[1]));
  EXPECT_EQ(s->Statistics().LiveAddress, a[2]);
  EXPECT_TRUE(Logged(*log_, "info", "set live server address: " + a[2]));
  EXPECT_EQ(s->CurrentAddress(), 2);
}

// With one address that is also live, the safe choice dials it as the live address and then again
// as the next address, since there is no other to skip to. Both fail, so the live address is
// cleared.
TEST_F(SenderTest, SafeChoiceTriesALoneLiveAddressTwice) {
  const std::string a = fiscalserver::RefusedAddress();
  auto s = MakeSender({a});
  s->Statistics().LiveAddress = a;
  auto ex = s->trySendSafe(Frame());
  EXPECT_FALSE(ex.reply);
  EXPECT_EQ(ConnectFailures(*log_), (std::vector<std::string>{a, a}));
  EXPECT_EQ(s->Statistics().LiveAddress, "");
}

// With no addresses, the safe try returns no reply and no errors, and there is no next address. A
// cycle with a pending receipt therefore ends in the fall-back warning.
TEST_F(SenderTest, SafeChoiceWithoutAddressesSendsNothing) {
  auto s = *NewTCPSender({}, 1s, db_, 32, 16, 13, "m", std::nullopt);
  auto ex = s->trySendSafe(Frame());
  EXPECT_FALSE(ex.reply);
  EXPECT_TRUE(ex.errs.empty());
  EXPECT_EQ(s->nextServerAddress(), "");
  Add(storage::kReceipt);
  s->Sync(false);
  EXPECT_TRUE(Logged(*log_, "warning", "no reply received"));
}

// The full choice dials the live address first and then each other address once. The order of the
// others is not fixed, so both sides are sorted before they are compared. Three refusals give
// three errors and clear the live address.
TEST_F(SenderTest, FullChoiceTriesEveryOtherAddressOnceAfterTheLiveOne) {
  const std::vector<std::string> a = {fiscalserver::RefusedAddress(), fiscalserver::RefusedAddress(),
                                      fiscalserver::RefusedAddress()};
  auto s = MakeSender(a);
  s->Statistics().LiveAddress = a[1];
  auto ex = s->trySend(Frame());
  EXPECT_FALSE(ex.reply);
  auto tried = ConnectFailures(*log_);
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[0], a[1]);
  std::sort(tried.begin() + 1, tried.end());
  std::vector<std::string> others = {a[0], a[2]};
  std::sort(others.begin(), others.end());
  EXPECT_EQ(std::vector<std::string>(tried.begin() + 1, tried.end()), others);
  EXPECT_EQ(ex.errs.size(), 3u);
  EXPECT_EQ(s->Statistics().LiveAddress, "");
  EXPECT_EQ(s->CurrentAddress(), -1) << "only the safe choice moves the position";
}

// LastOnlineTime is stamped when the live address changes from empty to the server's address. A
// second success on the same address keeps the stamp, and the info entry appears only once. When
// that address later fails, the live address is cleared but the stamp stays.
TEST_F(SenderTest, LastOnlineTimeIsSetOnlyWhenTheLiveAddressChanges) {
  auto s = MakeSender({fiscalserver::RefusedAddress(), server_->Address()});
  EXPECT_FALSE(s->Statistics().LastOnlineTime);
  ASSERT_TRUE(s->trySend(Frame()).reply);
  ASSERT_TRUE(s->Statistics().LastOnlineTime);
  const auto first = *s->Statistics().LastOnlineTime;
  EXPECT_EQ(s->Statistics().LiveAddress, server_->Address());
  ASSERT_TRUE(s->trySend(Frame()).reply);
  EXPECT_EQ(*s->Statistics().LastOnlineTime, first);
  EXPECT_EQ(CountLogged(*log_, "info", "set live server address: " + server_->Address()), 1u);

  server_->Stop();
  server_.reset();  // the live address now refuses
  EXPECT_FALSE(s->trySend(Frame()).reply);
  EXPECT_EQ(s->Statistics().LiveAddress, "");
  EXPECT_EQ(*s->Statistics().LastOnlineTime, first) << "kept when the live address fails";
}

// shuffle returns a permutation: sorting its output gives back the input, and an empty list stays
// empty.
TEST_F(SenderTest, ShuffleKeepsEveryAddressOnce) {
  auto s = MakeSender();
  std::vector<std::string> a = {"a:1", "b:2", "c:3", "d:4", "e:5"};
  auto out = s->shuffle(a);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, a);
  EXPECT_TRUE(s->shuffle({}).empty());
}

// The dial to the silent port times out, as the log entry shows. The recorded duration covers that
// wait: at least the 300 ms given to MakeSender, with an upper bound that leaves room for slow
// machines.
TEST_F(SenderTest, SilentConnectSetsTheDurationToTheTimeout) {
  auto silent = fiscalserver::SilentPort::Open();
  ASSERT_TRUE(silent);
  auto s = MakeSender({silent->Address()}, 300ms);
  auto r = s->send(silent->Address(), Frame());
  ASSERT_FALSE(r);
  EXPECT_TRUE(netio::IsTimeout(r.error()));
  EXPECT_TRUE(Logged(*log_, "warning",
                     "failed to connect to " + silent->Address() + ": dial tcp " + silent->Address() + ": i/o timeout"));
  const auto d = s->Statistics().LastSendReceiveDuration;
  EXPECT_GE(d, 300ms);
  EXPECT_LT(d, 2s);
}

// After a successful exchange the duration is above zero. A debug entry reports the byte count
// received; that count varies, so only the entry's start and end are matched.
TEST_F(SenderTest, ExchangeDurationIsSetOnSuccess) {
  auto s = MakeSender();
  ASSERT_TRUE(s->send(server_->Address(), Frame()));
  EXPECT_GT(s->Statistics().LastSendReceiveDuration, 0ns);
  bool got = false;
  for (const auto& m : log_->Messages("debug")) {
    got = got || (m.rfind("got ", 0) == 0 && m.ends_with(" bytes from " + server_->Address()));
  }
  EXPECT_TRUE(got) << log_->Text();
}

// With a 300 ms exchange time-out, a row with an empty error must fail by time-out, taking at
// least 300 ms and less than 3 s. Every other row must log its exact read error. A huge announced
// length followed by silence also ends in a time-out, not in a size error.
TEST_F(SenderTest, BrokenReplies) {
  struct Row {
    std::string name;
    Script script;
    std::string error;  // the text after "failed to read from <address>: "; empty: a time-out
  };
  const std::vector<Row> rows = {
      {"silent", fiscalserver::Faulty(Misbehaviour::kNeverAnswer), ""},
      {"closed mid-frame", fiscalserver::Faulty(Misbehaviour::kCloseAfter, 6), "unexpected EOF"},
      {"closed after the version", fiscalserver::Faulty(Misbehaviour::kCloseAfter, 1), "unexpected EOF"},
      {"closed at once", fiscalserver::Faulty(Misbehaviour::kCloseAfter, 0), "EOF"},
      {"bad checksum", fiscalserver::Faulty(Misbehaviour::kBadChecksum), "bad message crc32"},
      {"wrong version", fiscalserver::Faulty(Misbehaviour::kWrongVersion), "unsupported version"},
      {"four-byte length", fiscalserver::Faulty(Misbehaviour::kFourByteLength), "illegal size value length 4 at offset 0"},
      {"huge length, then silence", fiscalserver::Faulty(Misbehaviour::kHugeLengthStall), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calling TearDown before SetUp releases the previous row's server and log. The fixture's own
    // TearDown still runs once after the test.
    TearDown();
    SetUp();
    auto s = MakeSender();
    s->SetExchangeTimeout(300ms);
    server_->Push(row.script);
    const auto start = Clock::now();
    auto r = s->send(server_->Address(), Frame());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    const std::string prefix = "failed to read from " + server_->Address() + ": ";
    if (row.error.empty()) {
      EXPECT_TRUE(netio::IsTimeout(r.error())) << r.error().Text();
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 3s);
      bool found = false;
      for (const auto& m : log_->Messages("error")) {
        // The read error names the local socket, whose port varies, so only the start of the entry
        // and its ": i/o timeout" end are matched.
        found = found || (m.rfind(prefix + "read tcp 127.0.0.1:", 0) == 0 && m.ends_with(": i/o timeout"));
      }
      EXPECT_TRUE(found) << log_->Text();
    } else {
      EXPECT_TRUE(Logged(*log_, "error", prefix + row.error)) << log_->Text();
    }
    // Every row still connects and sends the whole frame first. The byte count is the body size
    // plus seven bytes of framing.
    EXPECT_TRUE(Logged(*log_, "debug", "connected and sent " + std::to_string(Frame().TlvSize + 7) + " bytes to " +
                                           server_->Address()))
        << log_->Text();
  }
}

// During a cycle, a broken reply leaves the receipt "new" and asks nothing of the store. Read
// failures are warnings followed by "no reply received", and they clear the live address. Replies
// that arrive but fail to decode or validate are logged as errors. The notice and tag rows each go
// one byte past a limit of 1024 and 32 bytes.
TEST_F(SenderTest, BrokenRepliesInTheCycleChangeNothing) {
  struct Row {
    std::string name;
    Script script;
    std::string level, prefix;  // the entry that names the fault
  };
  const std::string t = kTID1;
  // H turns a hex literal into bytes; value() presumes the literal is valid.
  auto H = [](std::string_view hex) { return hex::Decode(hex).value(); };
  const std::string noReply = "error when read response from " + server_->Address() + ": ";
  const std::vector<Row> rows = {
      {"tag 8c", fiscalserver::Faulty(Misbehaviour::kWrongTag), "warning", "bad response tlv tag 8c read for " + t},
      {"bad checksum", fiscalserver::Faulty(Misbehaviour::kBadChecksum), "warning", "error when read response from "},
      {"closed mid-frame", fiscalserver::Faulty(Misbehaviour::kCloseAfter, 4), "warning",
       "error when read response from "},
      {"not tlv", fiscalserver::WithBody(H("0105ff")), "error", "failed to decode tlv response for " + t + ": "},
      {"status twice", fiscalserver::WithBody(H("81060101000201008106010100020100")), "error",
       "failed to decode response for " + t + ": "},
      {"no status", fiscalserver::WithBody(H("8e03010100")), "error", "response validation error for " + t + ": "},
      {"notice over 1024 bytes", fiscalserver::Reply(0, std::string(1025, 'n')), "error",
       "failed to decode response for " + t + ": "},
      {"tag over 32 bytes",
       fiscalserver::WithAcks([](const m5::Request&, std::vector<m5::AckFile>& a) { a[0].Tag = bytes::Bytes(33, '1'); }),
       "error", "failed to decode response for " + t + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Add(storage::kReceipt);
    server_->Push(row.script);
    auto s = MakeSender();
    EXPECT_TRUE(s->Sync(true).empty());
    bool found = false;
    for (const auto& m : log_->Messages(row.level)) found = found || m.rfind(row.prefix, 0) == 0;
    EXPECT_TRUE(found) << log_->Text();
    // Only the read-failure rows, whose prefix begins "error when read", also check the fall-back
    // warning and the cleared live address.
    if (row.prefix.rfind("error when read", 0) == 0) {
      EXPECT_TRUE(Logged(*log_, "warning", "no reply received"));
      EXPECT_EQ(s->Statistics().LiveAddress, "");
    }
    EXPECT_EQ(StateOf(storage::kReceipt, "1"), "new");
    EXPECT_TRUE(db_->calls.empty());
  }
}

// A body of 1 << 20 bytes (1,048,576) keeps the write going while the server closes. Depending on
// timing, the failure shows as either a send error or a read error, so either prefix passes. The
// later send succeeding shows that the broken write did not end the process.
TEST_F(SenderTest, ServerClosingBeforeTheRequestDoesNotEndTheProcess) {
  // A request large enough that its write meets the reset.
  auto s = MakeSender();
  server_->Push(fiscalserver::Faulty(Misbehaviour::kCloseBeforeRead));
  m5::Request r;
  r.TerminalID = codec::NewTerminalIDFromString(kTID1).value();
  r.LocalTime = std::chrono::system_clock::now();
  m5::File f;
  f.Type = 1;
  f.Body = bytes::Bytes(1 << 20, 0x33);
  r.Files = {f};
  auto body = r.Encode().value();
  Message big{5, 0x8A, static_cast<int32_t>(body.size()), body, {}};
  auto res = s->send(server_->Address(), big);
  ASSERT_FALSE(res);
  bool logged = false;
  for (const auto& m : log_->Messages("error")) {
    logged = logged || m.rfind("failed to send to " + server_->Address() + ": ", 0) == 0 ||
             m.rfind("failed to read from " + server_->Address() + ": ", 0) == 0;
  }
  EXPECT_TRUE(logged) << log_->Text();
  // Still here: the next exchange works.
  EXPECT_TRUE(s->send(server_->Address(), Frame()));
}

// A cycle waiting on a silent server blocks Stats and VerifyFiscalSign until its 1 s exchange
// time-out ends. Together with the 2 s connect time-out, that gives the upper bound for the cycle.
// Waiting for the first request guarantees the cycle is mid-exchange before the other threads
// start. Only one script is pushed, and the query, which runs afterwards, expects a valid answer.
// The receipt stays "new" because the cycle got no reply.
TEST_F(SenderTest, StatsAndFiscalSignWaitForARunningCycle) {
  Add(storage::kReceipt);
  auto s = MakeSender({server_->Address()}, 2s);
  s->SetExchangeTimeout(1s);
  server_->Push(fiscalserver::Faulty(Misbehaviour::kNeverAnswer));

  const auto start = Clock::now();
  std::promise<Clock::time_point> syncEnd;
  std::thread cycle([&] {
    s->Sync(true);
    syncEnd.set_value(Clock::now());
  });
  ASSERT_TRUE(server_->WaitRequests(1));  // the cycle now waits for the reply, holding the lock

  std::promise<Clock::time_point> statsEnd, verifyEnd;
  std::thread stats([&] {
    auto st = s->Stats();
    statsEnd.set_value(Clock::now());
    // Stats waits for the cycle, so it sees the duration of the timed-out exchange rather than the
    // initial "0s".
    EXPECT_NE(st.LastSendReceiveDuration, "0s") << "taken after the cycle's exchange";
  });
  std::thread verify([&] {
    auto v = s->VerifyFiscalSign(codec::NewTerminalIDFromString(kTID1).value(),
                                 codec::bcd::NewBCD8fromLong(5).value(), std::tm{}, bytes::Bytes{1, 2, 3, 4, 5, 6});
    verifyEnd.set_value(Clock::now());
    EXPECT_TRUE(v.has_value() && *v);
  });
  const auto synced = syncEnd.get_future().get();
  const auto statsAt = statsEnd.get_future().get();
  const auto verifyAt = verifyEnd.get_future().get();
  cycle.join();
  stats.join();
  verify.join();
  // The cycle keeps the lock until its exchange times out, 1 s after the connect at least.
  EXPECT_GE(statsAt - start, 1s);
  EXPECT_GE(verifyAt - start, 1s);
  EXPECT_GE(synced - start, 1s);
  EXPECT_LT(synced - start, 2s + 1s + 2s) << "connect time-out plus exchange time-out, with slack";
  EXPECT_EQ(StateOf(storage::kReceipt, "1"), "new");
}

// Adds one fiscal-sign query with fixed inputs: the number 1234, a fixed broken-down time and six
// sign bytes. std::tm counts years from 1900 and months from 0, so tm_mon 2 is the third month.
class FiscalSign : public SenderTest {
 protected:
  tl::expected<bool, errors::Error> Verify(tcpSender& s) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    return s.VerifyFiscalSign(codec::NewTerminalIDFromString(kTID1).value(), codec::bcd::NewBCD8fromLong(1234).value(),
                              t, bytes::Bytes{0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6});
  }
};

TEST_F(FiscalSign, QueryAsTheServerDecodedIt) {
  // A refused address first: only trying every address reaches the server in one call.
  auto s = MakeSender({fiscalserver::RefusedAddress(), server_->Address()});
  auto v = Verify(*s);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(*v);
  // The query is a single file of type 200, version 1. Its header joins the number, the packed
  // time and the sign bytes, its body and tag are empty, and its crypto set is 0. The store is
  // never touched.
  auto conns = Conns(1);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0].Request);
  const auto& r = *conns[0].Request;
  EXPECT_EQ(r.TerminalID->String(), kTID1);
  EXPECT_TRUE(r.LocalTime);
  EXPECT_FALSE(r.SenderInfo) << "the query carries no sender information";
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Type, 200);
  EXPECT_EQ(r.Files[0].Version, 1);
  EXPECT_EQ(r.Files[0].Header, (bytes::Bytes{0x43, 0x21, 0, 0, 0, 0, 0, 0,              // 1234, byte 0 lowest
                                             0x20, 0x24, 0x03, 0x05, 0x54, 0x14, 0x07, 0x09,  // packed time
                                             0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6}));
  EXPECT_TRUE(r.Files[0].Body.empty());
  EXPECT_TRUE(r.Files[0].Tag.empty());
  EXPECT_EQ(r.Files[0].CryptoParamSet, 0);
  EXPECT_TRUE(db_->calls.empty());
}

// Rows without a valid value expect ErrTryLater. An ack status of 2 makes the sign invalid, while
// codes 0 and 1 accept it, and 1 also logs the notice. Code 104 is not a recognised answer to a
// query and is printed in hex, 0x68. After every row the full-receipt limit is still 32, so unlike
// in a cycle, a too-big answer here lowers no limit.
TEST_F(FiscalSign, Answers) {
  struct Row {
    std::string name;
    Script script;
    bool serverUp;
    std::optional<bool> valid;  // none: "try later"
    std::string level, msg;
  };
  const std::string t = kTID1;
  auto status = [](uint8_t st) {
    return [st](const m5::Request&, std::vector<m5::AckFile>& a) { a[0].Status = st; };
  };
  const std::vector<Row> rows = {
      {"valid", Script{}, true, true, "debug", "server status response is ok"},
      {"not valid", fiscalserver::WithAcks(status(2)), true, false, "debug", "server status response is ok"},
      {"notice", fiscalserver::Reply(1, "n"), true, true, "info", "got notice for " + t + ": n"},
      {"two acks",
       fiscalserver::WithAcks([](const m5::Request&, std::vector<m5::AckFile>& a) { a.push_back(a[0]); }),
       true, std::nullopt, "warning", "request files count > response files count: 1 != 2"},
      {"too many files", fiscalserver::Reply(104, "x"), true, std::nullopt, "error",
       "unrecognized server status response 68 for " + t + ": x"},
      {"too big", fiscalserver::Reply(102, "big"), true, std::nullopt, "error",
       "server status response is too big message for " + t + ": big"},
      {"banned", fiscalserver::Reply(11), true, std::nullopt, "warning", "banned " + t},
      {"not active", fiscalserver::Reply(10, "l"), true, std::nullopt, "error",
       "server status response is not active for " + t + ": l"},
      {"wrong tag", fiscalserver::Faulty(Misbehaviour::kWrongTag), true, std::nullopt, "warning",
       "bad response tlv tag 8c read for " + t},
      {"no server", Script{}, false, std::nullopt, "warning", "no reply received"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // Stopping the server and dialling a refused address leaves the query with no reply at all.
    if (!row.serverUp) server_->Stop();
    server_->Push(row.script);
    auto s = MakeSender({row.serverUp ? server_->Address() : fiscalserver::RefusedAddress()});
    auto v = Verify(*s);
    if (row.valid) {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, *row.valid);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), ErrTryLater);
    }
    EXPECT_TRUE(Logged(*log_, row.level, row.msg)) << log_->Text();
    EXPECT_EQ(s->SendLimit(storage::kFullReceipt), 32u);
  }
}

// A fresh sender's snapshot equals a default status, except that the duration text is "0s".
TEST_F(SenderTest, InitialSnapshot) {
  auto st = MakeSender()->Stats();
  dto::SenderStatus want;
  want.LastSendReceiveDuration = "0s";
  EXPECT_EQ(st, want);
}

// TotalFilesSent sums each key over the per-type sent counters. A has one full receipt and two
// receipts, giving 3. B has an advance and a credit receipt, giving 2. C has an encoded body and a
// z-report, also 2. Received acks are counted separately and do not add to the total.
TEST_F(SenderTest, SnapshotCopiesEachCounterIntoItsNamesake) {
  auto s = MakeSender();
  auto& st = s->Statistics();
  st.IncFullReceiptFilesSent("A");
  st.IncReceiptFilesSent("A");
  st.IncReceiptFilesSent("A");
  st.IncAdvanceReceiptFilesSent("B");
  st.IncCreditReceiptFilesSent("B");
  st.IncEncodedFullReceiptBodyFilesSent("C");
  st.IncZReportFilesSent("C");
  st.IncTotalAckFilesReceived("D");
  st.LiveAddress = "127.0.0.1:9";
  const auto online = std::chrono::system_clock::now();
  st.LastOnlineTime = online;
  auto snap = s->Stats();
  EXPECT_EQ(snap.LiveAddress, "127.0.0.1:9");
  EXPECT_EQ(snap.LastOnlineTime, online);
  EXPECT_EQ(snap.TotalFilesSent, (Counts{{"A", 3}, {"B", 2}, {"C", 2}}));
  EXPECT_EQ(snap.FullReceiptFilesSent, (Counts{{"A", 1}}));
  EXPECT_EQ(snap.ReceiptFilesSent, (Counts{{"A", 2}}));
  EXPECT_EQ(snap.AdvanceReceiptFilesSent, (Counts{{"B", 1}}));
  EXPECT_EQ(snap.CreditReceiptFilesSent, (Counts{{"B", 1}}));
  EXPECT_EQ(snap.EncodedFullReceiptBodyFilesSent, (Counts{{"C", 1}}));
  EXPECT_EQ(snap.ZReportFilesSent, (Counts{{"C", 1}}));
  EXPECT_EQ(snap.TotalAckFilesReceived, (Counts{{"D", 1}}));

  // Counting after a snapshot leaves that snapshot unchanged; a new snapshot shows the new key and
  // the new count.
  st.IncReceiptFilesSent("A");
  st.IncReceiptFilesSent("E");
  EXPECT_EQ(snap.ReceiptFilesSent, (Counts{{"A", 2}})) << "a snapshot shares no map with the sender";
  EXPECT_EQ(s->Stats().ReceiptFilesSent, (Counts{{"A", 3}, {"E", 1}}));
}

// Durations use the largest fitting unit and drop trailing zero digits, so 1500 ns is 1.5µs and
// 1250 µs is 1.25ms. From a minute up, hours, minutes and seconds are joined, so 3723 s plus 4 ms
// is 1h2m3.004s.
TEST_F(SenderTest, DurationTexts) {
  struct Row {
    std::chrono::nanoseconds d;
    std::string text;
  };
  const std::vector<Row> rows = {{0ns, "0s"},        {999ns, "999ns"},     {1500ns, "1.5\u00b5s"},
                                 {1250us, "1.25ms"}, {999ms, "999ms"},     {2500ms, "2.5s"},
                                 {61s, "1m1s"},      {90s, "1m30s"},       {3600s, "1h0m0s"},
                                 {3723s + 4ms, "1h2m3.004s"}};
  auto s = MakeSender();
  for (const auto& r : rows) {
    s->Statistics().LastSendReceiveDuration = r.d;
    EXPECT_EQ(s->Stats().LastSendReceiveDuration, r.text);
  }
}

}  // namespace
}  // namespace varkoll::sender::testing
