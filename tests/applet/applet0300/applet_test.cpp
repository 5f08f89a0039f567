/*
 * Tests the Applet command layer offline. Each test scripts a FakeCard with pairs of expected
 * command hex and answer hex, where the answer is the data followed by a two-byte status word. It
 * wraps the card with NewApplet, calls commands, and then checks either card.Done() or the parsed
 * value or error. The card holds the only state, so every case builds a fresh card and applet. The
 * tests check the bytes sent on the wire and how answers that are empty, short, long or failing
 * are turned into results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/fake_card.h"
#include "applet/applet0300/fixture.h"
#include "applet/sw.h"
#include "codec/bcd/bcd.h"
#include "rig/rig.h"
#include "support/local_time.h"

namespace varkoll::applet::applet0300 {
namespace {

using namespace testing;

// A local time, by its packed form.
Time At(std::string_view packed) { return codec::bcd::UnpackTime(H(packed)).value(); }

// Two bytes of payload; in the expected commands they show up as "02AABB", which is the length
// byte followed by the data.
const bytes::Bytes kConfig = H("aabb");

// Each command's bytes on the wire, answered with a bare 9000.
TEST(Applet, CommandBytes) {
  // Reading the table: index arguments fill P1P2 big-endian, so GetReceiptInfo(0x0102) sends 00 11
  // 01 02. Commands that carry data add a length byte and the data. Configure places its second
  // argument in P1, so (kConfig, 5) sends 00 81 05 00 02 AA BB.
  struct Case {
    const char* name;
    std::function<void(Applet&)> call;
    std::string command;
  };
  const Case cases[] = {
      {"GetReceiptInfo", [](Applet& a) { (void)a.GetReceiptInfo(0x0102); }, "00110102"},
      {"DumpReceiptIndex", [](Applet& a) { (void)a.DumpReceiptIndex(0); }, "001C0000"},
      {"DumpReceipt", [](Applet& a) { (void)a.DumpReceipt(0x0A0B); }, "001D0A0B"},
      {"DumpZReportIndex", [](Applet& a) { (void)a.DumpZReportIndex(0x10); }, "000C0010"},
      {"DumpZReport", [](Applet& a) { (void)a.DumpZReport(3); }, "000D0003"},
      {"Configure", [](Applet& a) { (void)a.Configure(kConfig, 5); }, "0081050002AABB"},
      {"OpenZReport", [](Applet& a) { (void)a.OpenZReport(At(kTime1)); },
       "000900000820230705540908"
       "07"},
      {"CloseZReport", [](Applet& a) { (void)a.CloseZReport(At(kTime2)); }, "000F0000082024123154235958"},
      {"AckReceipt", [](Applet& a) { (void)a.AckReceipt(kConfig); }, "001F000002AABB"},
      {"AckZReport", [](Applet& a) { (void)a.AckZReport(kConfig); }, "000A000002AABB"},
      {"Initialize", [](Applet& a) { (void)a.Initialize(kConfig); }, "0080000002AABB"},
      {"Lock", [](Applet& a) { (void)a.Lock(kConfig); }, "008F000002AABB"},
      {"GetZReportInfo", [](Applet& a) { (void)a.GetZReportInfo(1); }, "00020001"},
      {"GetZReportInfoByNumber", [](Applet& a) { (void)a.GetZReportInfoByNumber(0x1234); }, "00051234"},
      {"GetZReport", [](Applet& a) { (void)a.GetZReport(2); }, "00030002"},
      {"GetZReportByNumber", [](Applet& a) { (void)a.GetZReportByNumber(0xFFFF); }, "0006FFFF"},
      {"GetReceipt", [](Applet& a) { (void)a.GetReceipt(1); }, "00120001"},
      {"GetZReportsStats", [](Applet& a) { (void)a.GetZReportsStats(); }, "00040000"},
      {"GetReceiptCount", [](Applet& a) { (void)a.GetReceiptCount(); }, "00100000"},
      {"GetZReportCount", [](Applet& a) { (void)a.GetZReportCount(); }, "00010000"},
      {"GetVersion", [](Applet& a) { (void)a.GetVersion(); }, "00000000"},
      {"RescanReceipts", [](Applet& a) { (void)a.RescanReceipts(); }, "001A0000"},
      {"GetInfo", [](Applet& a) { (void)a.GetInfo(); }, "00820000"},
      {"GetFiscalMemoryInfo", [](Applet& a) { (void)a.GetFiscalMemoryInfo(); }, "00830000"},
      {"GetLastRegisteredReceipt", [](Applet& a) { (void)a.GetLastRegisteredReceipt(); }, "00150000"},
  };
  // A fresh card for each case, so a leftover step from one command cannot be matched by another.
  for (const auto& c : cases) {
    FakeCard card({{c.command, "9000"}});
    auto applet = NewApplet(card);
    c.call(*applet);
    EXPECT_TRUE(card.Done()) << c.name;
  }
}

// The clock-field forms pack the fields as written, whatever the local zone makes of them:
// a time in the spring gap of a zone with daylight saving, or in its repeated autumn hour,
// reaches the drive with exactly its digits.
TEST(Applet, ZReportClockFieldsGoOutAsWritten) {
  // TZ is saved here and restored at the end, so the Berlin zone does not leak into later tests.
  // tzset is needed after each setenv so that the C library rereads the zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    int y, mo, d, h, mi, s;
    std::string packed;
  };
  const Case cases[] = {
      {2024, 3, 1, 8, 0, 0, "2024030154080000"},
      {2024, 3, 31, 2, 30, 0, "2024033154023000"},   // does not exist in Berlin
      {2024, 10, 27, 2, 30, 0, "2024102754023000"},  // exists twice
      {1999, 12, 31, 23, 59, 59, "1999123154235959"},
  };
  for (const auto& c : cases) {
    // The fields come in as broken-down values, and both open and close must send exactly the same
    // packed digits, whether the local time is missing or repeated in that zone.
    const std::tm fields = testsupport::LocalFields(c.y, c.mo, c.d, c.h, c.mi, c.s);
    // The two scripted commands differ only in the instruction byte: 09 opens and 0F closes. Each
    // carries an eight-byte time.
    FakeCard card({{"0009000008" + c.packed, "9000"}, {"000F000008" + c.packed, "9000"}});
    auto applet = NewApplet(card);
    EXPECT_FALSE(applet->OpenZReport(fields)) << c.packed;
    EXPECT_FALSE(applet->CloseZReport(fields)) << c.packed;
    EXPECT_TRUE(card.Done()) << c.packed;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// What each command makes of an answer without data.
TEST(Applet, BareSuccessAnswer) {
  // Runs one scripted command against a fresh card and returns whatever the call returned.
  auto run = [](std::string command, auto call) {
    FakeCard card({{command, "9000"}});
    auto applet = NewApplet(card);
    return call(*applet);
  };
  // Commands that return bytes accept a bare 9000 and give empty data. On failure, the last sent
  // command is printed to show which call it was.
  for (auto get : std::vector<std::function<tl::expected<bytes::Bytes, errors::Error>(Applet&)>>{
           [](Applet& a) { return a.GetZReport(1); }, [](Applet& a) { return a.GetReceipt(1); },
           [](Applet& a) { return a.DumpReceipt(1); }, [](Applet& a) { return a.DumpReceiptIndex(1); },
           [](Applet& a) { return a.DumpZReport(1); }, [](Applet& a) { return a.DumpZReportIndex(1); },
           [](Applet& a) { return a.Initialize(kConfig); }, [](Applet& a) { return a.Lock(kConfig); }}) {
    FakeCard card;
    card.Expect("", "9000");
    auto applet = NewApplet(card);
    auto got = get(*applet);
    ASSERT_TRUE(got) << card.Sent().back();
    EXPECT_TRUE(got->empty());
  }
  // Commands that return a two-byte value refuse empty data with ErrBadAppletResponse and a
  // message giving the size.
  for (auto count : std::vector<std::function<tl::expected<uint16_t, errors::Error>(Applet&)>>{
           [](Applet& a) { return a.GetReceiptCount(); }, [](Applet& a) { return a.GetZReportCount(); },
           [](Applet& a) { return a.GetVersion(); }}) {
    FakeCard card;
    card.Expect("", "9000");
    auto applet = NewApplet(card);
    auto got = count(*applet);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrBadAppletResponse));
    EXPECT_EQ(Message(got.error()), "bad applet response size 0, it should be 2");
  }
  // An empty stats answer ends with ErrEOF. A stats answer cut short, as below, ends with
  // ErrUnexpectedEOF instead.
  auto stats = run("00040000", [](Applet& a) { return a.GetZReportsStats(); });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), errors::ErrEOF);
  // With no data, RescanReceipts still succeeds, but its optional is empty.
  auto rescan = run("001A0000", [](Applet& a) { return a.RescanReceipts(); });
  ASSERT_TRUE(rescan);
  EXPECT_FALSE(*rescan);
  EXPECT_FALSE(
      run("000900000820230705540908"
          "07",
          [](Applet& a) { return a.OpenZReport(At(kTime1)); }));
  EXPECT_FALSE(run("001F000002AABB", [](Applet& a) { return a.AckReceipt(kConfig); }));
}

TEST(Applet, Counts) {
  struct Case {
    std::string answer;
    int want;  // -1: refused
    errors::Error cause;
    std::string message;
  };
  // From the table, data bytes 43 21 give 1234. A nibble above 9 is refused with ErrBadBCDDigit,
  // and three data bytes are refused on size.
  const Case cases[] = {
      {"43219000", 1234, nullptr, ""},
      {"00009000", 0, nullptr, ""},
      {"99999000", 9999, nullptr, ""},
      {"4A009000", -1, codec::bcd::ErrBadBCDDigit, ""},
      {"4321009000", -1, ErrBadAppletResponse, "bad applet response size 3, it should be 2"},
  };
  for (const auto& c : cases) {
    // Each row is run against both count commands through member-function pointers, so both must
    // decode in the same way.
    for (auto [ins, call] :
         {std::pair{"00100000", &Applet::GetReceiptCount}, std::pair{"00010000", &Applet::GetZReportCount}}) {
      FakeCard card({{ins, c.answer}});
      auto applet = NewApplet(card);
      auto got = ((*applet).*call)();
      if (c.want >= 0) {
        ASSERT_TRUE(got) << c.answer;
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got) << c.answer;
        EXPECT_TRUE(errors::Is(got.error(), c.cause)) << c.answer;
        if (!c.message.empty()) {
          EXPECT_EQ(Message(got.error()), c.message);
        }
      }
    }
  }
}

TEST(Applet, Version) {
  // Two data bytes 03 23 give 0x0323. A third trailing byte is accepted, unlike the count
  // commands, but a single byte is refused.
  for (auto answer : {"03239000", "0323FF9000"}) {
    FakeCard card({Step{"00000000", answer}});
    auto got = NewApplet(card)->GetVersion();
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, 0x0323);
  }
  FakeCard card({Step{"00000000", "039000"}});
  auto got = NewApplet(card)->GetVersion();
  ASSERT_FALSE(got);
  EXPECT_EQ(Message(got.error()), "bad applet response size 1, it should be 2");
}

// A status word other than 9000 is the command's error, whatever data comes with it.
TEST(Applet, StatusWordErrors) {
  struct Case {
    const char* name;
    std::function<errors::Error(Applet&)> call;
    std::string command;
  };
  // Turns an expected into its error, or null on success.
  auto err = [](const auto& r) { return r ? errors::Error() : r.error(); };
  const Case cases[] = {
      {"GetInfo", [&](Applet& a) { return err(a.GetInfo()); }, "00820000"},
      {"GetReceiptCount", [&](Applet& a) { return err(a.GetReceiptCount()); }, "00100000"},
      {"GetReceipt", [&](Applet& a) { return err(a.GetReceipt(1)); }, "00120001"},
      {"GetZReportsStats", [&](Applet& a) { return err(a.GetZReportsStats()); }, "00040000"},
      {"RescanReceipts", [&](Applet& a) { return err(a.RescanReceipts()); }, "001A0000"},
      {"AckReceipt", [&](Applet& a) { return a.AckReceipt(kConfig); }, "001F000002AABB"},
      {"Configure", [&](Applet& a) { return a.Configure(kConfig, 1); }, "0081010002AABB"},
      {"GetLastRegisteredReceipt", [&](Applet& a) { return err(a.GetLastRegisteredReceipt()); }, "00150000"},
      {"RegisterSaleReceipt", [&](Applet& a) { return err(a.RegisterSaleReceipt(H("01"), H("02"))); },
       "00130000020102"},
  };
  for (const auto& c : cases) {
    // The five data bytes sent with the status word are ignored. The error must be an SW carrying
    // the code printed in upper-case hex.
    for (std::string sw : {"9008", "6A82"}) {
      FakeCard card({{c.command, "0102030405" + sw}});
      auto applet = NewApplet(card);
      errors::Error e = c.call(*applet);
      auto* got = errors::As<SW>(e);
      ASSERT_NE(got, nullptr) << c.name << " " << sw;
      EXPECT_EQ(fmt::Sprintf("%04X", got->Code), sw) << c.name;
    }
  }
  // For this command alone, 9008 also gets a named error text.
  FakeCard card({Step{"00150000", "9008"}});
  auto got = NewApplet(card)->GetLastRegisteredReceipt();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "ERROR_RECEIPT_NOT_FOUND");
}

TEST(Applet, TransportFailureIsPassedOnAndTracedOnce) {
  // Captures log lines at level 6, which the help text in the app test names trace. The check
  // shows that a dropped link logs the outgoing command once and that ErrLinkDropped comes back
  // unchanged.
  rig::LogCapture log(6);
  FakeCard card;
  card.ExpectDrop("00820000");
  auto got = NewApplet(card)->GetInfo();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrLinkDropped);
  EXPECT_EQ(log.Messages("trace"), std::vector<std::string>{"<< 00 82 00 00"});
}

TEST(Applet, ZReportsStats) {
  std::string data =
      "0102"
      "0003";
  // The first four bytes are total 0x0102 and unacknowledged 3. Then come sixteen numbers,
  // i*0x101, running from 0101 up to 1010. The four bytes after them are ignored.
  for (int i = 1; i <= 16; ++i) data += fmt::Sprintf("%04x", i * 0x101);
  {
    FakeCard card({{"00040000", data + "aabbccdd" + "9000"}});
    auto got = NewApplet(card)->GetZReportsStats();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->total, 0x0102);
    EXPECT_EQ(got->unacknowledged, 3);
    EXPECT_EQ(got->numbers[0], 0x0101);
    EXPECT_EQ(got->numbers[15], 0x1010);
  }
  // 70 hex digits are 35 bytes, one short of the 36 bytes needed for the header and the sixteen
  // numbers.
  FakeCard card({{"00040000", data.substr(0, 70) + "9000"}});
  auto got = NewApplet(card)->GetZReportsStats();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errors::ErrUnexpectedEOF);
}

TEST(Applet, RescanReceipts) {
  // An answer holding a packed time fills the optional. A two-byte answer leaves it empty, and
  // both still succeed.
  for (auto [answer, present] :
       {std::pair{std::string(kTime1) + "9000", true}, std::pair{std::string("01029000"), false}}) {
    FakeCard card({{"001A0000", answer}});
    auto got = NewApplet(card)->RescanReceipts();
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(got->has_value(), present) << answer;
  }
}

TEST(Applet, RecordsAreParsed) {
  // The steps are used in order. The last GetInfo answer has only two data bytes, so it must fail
  // the info record's size check.
  FakeCard card({{"00820000", hex::Encode(GoodInfo().b) + "9000"},
                 {"00830000", hex::Encode(GoodFiscalMemory().b) + "9000"},
                 {"00110001", hex::Encode(GoodReceipt().b) + "9000"},
                 {"00020001", hex::Encode(GoodZReport().b) + "9000"},
                 {"00050007", hex::Encode(GoodZReport().b) + "9000"},
                 {"00820000", "00119000"}});
  auto applet = NewApplet(card);
  auto info = applet->GetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)->Version(), 0x0325);
  auto fm = applet->GetFiscalMemoryInfo();
  ASSERT_TRUE(fm) << fm.error().Text();
  EXPECT_EQ((*fm)->CurrentReceiptSeq().ToLong(), 77u);
  auto ri = applet->GetReceiptInfo(1);
  ASSERT_TRUE(ri) << ri.error().Text();
  EXPECT_EQ((*ri)->ReceiptSeq().ToLong(), 4242u);
  auto zi = applet->GetZReportInfo(1);
  ASSERT_TRUE(zi) << zi.error().Text();
  EXPECT_EQ((*zi)->Number().ToLong(), 7u);
  ASSERT_TRUE(applet->GetZReportInfoByNumber(7));
  auto bad = applet->GetInfo();
  ASSERT_FALSE(bad);
  EXPECT_EQ(Message(bad.error()), "bad info size 2, it should be 52");
}

}  // namespace
}  // namespace varkoll::applet::applet0300
