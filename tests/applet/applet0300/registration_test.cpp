/*
 * Drives the 0300 applet's receipt registration commands against a scripted FakeCard and checks
 * three things. First, the drive answer is split into receipt information, a 32-byte key and a
 * 6-byte fiscal sign. Second, each exchange is traced with the key bytes zeroed. Third, at log
 * level 7 hex dumps of the input and output are written, but none for the failing commands checked
 * here. One-step commands send digest and total block in one APDU; three-step commands send them,
 * run a second command, then read the answer in two parts that the applet joins. Recovery entry
 * points resume from the second step.
 */
#include <gtest/gtest.h>

#include <string>

#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/fake_card.h"
#include "applet/applet0300/fixture.h"
#include "applet/sw.h"
#include "rig/rig.h"

namespace varkoll::applet::applet0300 {
namespace {

using namespace testing;

// The digest and total block are filled with 0x11 and 0x22 so neither can be mistaken for the 0xA5
// key bytes that ExpectKeyHidden searches for.
const bytes::Bytes kDigest(32, 0x11);
const bytes::Bytes kTotalBlock(26, 0x22);
// The command data is 32 + 26 = 58 bytes, which is the 3A seen in every register command header.
const std::string kRegisterData = hex::EncodeUpper(bytes::Concat(kDigest, kTotalBlock));

// A drive answer of n bytes: receipt information, a key of 0xA5 bytes, a fiscal sign.
bytes::Bytes Answer(size_t n) {
  // Filler bytes run from 0 to 0x7E, so 0xA5 appears only in the key span; below 38 bytes no key
  // is written at all.
  bytes::Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(i % 0x7F);
  if (n >= 38) std::fill(a.end() - 38, a.end() - 6, 0xA5);
  return a;
}
// With 229 bytes, receipt information is bytes 0..191, the key 191..223 and the fiscal sign
// 223..229.
const bytes::Bytes kAnswer = Answer(229);
const std::string kKeyHex = hex::Encode(bytes::Bytes(32, 0xA5));

std::string Hex(bytes::View b) { return hex::EncodeUpper(b); }
std::string Ok(bytes::View b) { return Hex(b) + "9000"; }
// The trace text of an answer: data, a blank, the status word.
std::string TraceOf(bytes::View data) { return ">> " + Hex(data) + " 9000"; }

// Zeroes bytes [from, to) of a copy, giving the masked form the trace line should print.
bytes::Bytes KeyZeroed(bytes::Bytes b, size_t from, size_t to) {
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to), 0);
  return b;
}

// No trace line and no dump ever shows the body key.
void ExpectKeyHidden(const rig::LogCapture& log) {
  // Lowercasing first lets one pair of searches cover upper and lower hex output, packed or
  // spaced.
  std::string text = log.Text();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(text.find("a5a5a5a5"), std::string::npos) << text;
  EXPECT_EQ(text.find("a5 a5 a5 a5"), std::string::npos) << text;
}

// The receipt information takes everything before the last 38 bytes, and the three parts
// concatenate back to exactly the answer.
void ExpectSplit(const tl::expected<RegisterAnswer, errors::Error>& got, const bytes::Bytes& answer) {
  ASSERT_TRUE(got) << fmt::Sprintf("%+v", got.error());
  EXPECT_EQ(got->receiptInfo.size(), answer.size() - 38);
  EXPECT_EQ(hex::Encode(got->key), kKeyHex) << "the caller gets the key unchanged";
  EXPECT_EQ(got->fiscalSign.size(), 6u);
  EXPECT_EQ(bytes::Concat(got->receiptInfo, got->key, got->fiscalSign), answer);
}

TEST(Registration, OneStepSaleMasksTheKeyAndDumpsAtLevel7) {
  rig::LogCapture log(7);
  FakeCard card({Step{"001300003A" + kRegisterData, Ok(kAnswer)}});
  auto got = NewApplet(card)->RegisterSaleReceipt(kDigest, kTotalBlock);
  ExpectSplit(got, kAnswer);
  EXPECT_EQ(log.Messages("trace"), (std::vector<std::string>{"<< 00 13 00 00 3A " + kRegisterData,
                                                             TraceOf(KeyZeroed(kAnswer, 191, 223))}));
  const std::string text = log.Text();
  const auto input = text.find("    REGISTER_SALE_RECEIPT input ");
  const auto output = text.find("    REGISTER_SALE_RECEIPT output");
  ASSERT_NE(input, std::string::npos) << text;
  ASSERT_NE(output, std::string::npos) << text;
  EXPECT_LT(input, output);
  // Dump offsets and lengths are hex: input digest 0000.0020 and total block 0020.001a (26 bytes);
  // output receipt info 0000.00bf (191), key 00bf.0020 (32 at 191), sign 00df.0006 (6 at 223).
  for (auto line : {"0000.0020", "0020.001a", "0000.00bf", "00bf.0020", "00df.0006"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("\n\n"), std::string::npos) << "each dump is followed by an empty line";
  ExpectKeyHidden(log);
}

TEST(Registration, OneStepRefundBelowLevel7OnlyTraces) {
  // Level 6 gives only the two trace lines and no REGISTER_ dump; a second run at level 7 shows
  // the refund command does dump.
  rig::LogCapture log(6);
  FakeCard card({Step{"001400003A" + kRegisterData, Ok(kAnswer)}});
  ExpectSplit(NewApplet(card)->RegisterRefundReceipt(kDigest, kTotalBlock), kAnswer);
  EXPECT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Text().find("REGISTER_"), std::string::npos);
  ExpectKeyHidden(log);

  rig::LogCapture dumps(7);
  FakeCard again({Step{"001400003A" + kRegisterData, Ok(kAnswer)}});
  ASSERT_TRUE(NewApplet(again)->RegisterRefundReceipt(kDigest, kTotalBlock));
  EXPECT_NE(dumps.Text().find("  REGISTER_REFUND_RECEIPT input "), std::string::npos);
  EXPECT_NE(dumps.Text().find("  REGISTER_REFUND_RECEIPT output"), std::string::npos);
}

TEST(Registration, ShortAnswers) {
  {
    // 38 bytes is the shortest accepted answer: no receipt information, just key and fiscal sign.
    FakeCard card({Step{"", Ok(Answer(38))}});
    auto got = NewApplet(card)->RegisterSaleReceipt(kDigest, kTotalBlock);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->receiptInfo.empty());
    EXPECT_EQ(got->key.size(), 32u);
    EXPECT_EQ(got->fiscalSign.size(), 6u);
  }
  rig::LogCapture log(7);
  // One byte short fails with ErrBadAppletResponse, and the failure leaves no dump even at level
  // 7.
  FakeCard card({Step{"", Ok(Answer(37))}});
  auto got = NewApplet(card)->RegisterSaleReceipt(kDigest, kTotalBlock);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrBadAppletResponse));
  EXPECT_EQ(Message(got.error()), "bad applet response size 37, it should be 38");
  EXPECT_EQ(log.Text().find("REGISTER_"), std::string::npos) << "no dump of a failed command";
}

// Builds the four exchanges of a three-step command: the register command, 00250000, then reads of
// 0x80 = 128 bytes at 0 and 0x65 = 101 bytes at 0x80, which together cover the 229-byte answer.
std::vector<Step> ThreeStepScript(const std::string& begin, const bytes::Bytes& answer) {
  const bytes::View a(answer);
  return {{begin, "9000"},
          {"00250000", "9000"},
          {"00150080", Ok(a.first(128))},
          {"00158065", Ok(a.subspan(128))}};
}

TEST(Registration, ThreeStepSaleJoinsTheReads) {
  rig::LogCapture log(7);
  FakeCard card(ThreeStepScript("002300003A" + kRegisterData, kAnswer));
  auto got = NewApplet(card)->RegisterSaleReceipt3Step(kDigest, kTotalBlock);
  EXPECT_EQ(got.step, 3);
  ExpectSplit(got.answer, kAnswer);
  EXPECT_TRUE(card.Done());
  const auto trace = log.Messages("trace");
  // Two trace lines per exchange make eight; the last is the second read, where the key sits at
  // 191 - 128 = 63 up to 95.
  ASSERT_EQ(trace.size(), 8u);
  const bytes::Bytes second(kAnswer.begin() + 128, kAnswer.end());
  EXPECT_EQ(trace[7], TraceOf(KeyZeroed(second, 63, 95)));
  EXPECT_NE(log.Text().find("REGISTER_SALE_RECEIPT input "), std::string::npos);
  ExpectKeyHidden(log);
}

TEST(Registration, ThreeStepFailures) {
  struct Case {
    const char* name;
    size_t failAt;  // index of the failing exchange in the script
    bool drop;
    int step;
  };
  // failAt picks the exchange whose answer becomes status 9001 or a dropped link, and the script
  // is cut after it; a failure in the register command is step 1, in 00250000 step 2, and in
  // either read step 3.
  const Case cases[] = {
      {"status word in step 1", 0, false, 1},          {"dropped link in step 2", 1, true, 2},
      {"status word on the first read", 2, false, 3},  {"status word on the second read", 3, false, 3},
      {"dropped link on the second read", 3, true, 3},
  };
  for (const auto& c : cases) {
    auto script = ThreeStepScript("002400003A" + kRegisterData, kAnswer);
    script.resize(c.failAt + 1);
    script.back().answer = "9001";
    script.back().dropLink = c.drop;
    rig::LogCapture log(7);
    FakeCard card(script);
    auto got = NewApplet(card)->RegisterRefundReceipt3Step(kDigest, kTotalBlock);
    EXPECT_EQ(got.step, c.step) << c.name;
    ASSERT_FALSE(got.answer) << c.name;
    // A dropped link comes back as ErrLinkDropped itself, a status failure as an SW error carrying
    // the code.
    if (c.drop) {
      EXPECT_EQ(got.answer.error(), ErrLinkDropped) << c.name;
    } else {
      ASSERT_NE(errors::As<SW>(got.answer.error()), nullptr) << c.name;
      EXPECT_EQ(errors::As<SW>(got.answer.error())->Code, 0x9001);
    }
    EXPECT_TRUE(card.Done()) << c.name;
    EXPECT_EQ(log.Text().find("REGISTER_"), std::string::npos) << c.name;
  }
}

TEST(Registration, RecoveryAfterStep2) {
  rig::LogCapture log(7);
  auto script = ThreeStepScript("", kAnswer);
  // Without the register exchange the script starts at 00250000; recovery resumes there and dumps
  // only output, having no input to show.
  script.erase(script.begin());
  FakeCard card(script);
  ExpectSplit(NewApplet(card)->RegisterSaleReceipt3StepRecover(), kAnswer);
  EXPECT_TRUE(card.Done());
  const std::string text = log.Text();
  EXPECT_EQ(text.find("input"), std::string::npos);
  EXPECT_NE(text.find("    REGISTER_SALE_RECEIPT output"), std::string::npos);
  ExpectKeyHidden(log);

  rig::LogCapture refund(7);
  // The refund recovery runs the same script and labels its dump as a refund.
  FakeCard again(script);
  ExpectSplit(NewApplet(again)->RegisterRefundReceipt3StepRecover(), kAnswer);
  EXPECT_NE(refund.Text().find("  REGISTER_REFUND_RECEIPT output"), std::string::npos);
}

TEST(Registration, LastRegisteredReceiptIsLabelledRefund) {
  rig::LogCapture log(7);
  // A single 00150000 read returns the whole answer, and its dump is labelled as refund output.
  FakeCard card({Step{"00150000", Ok(kAnswer)}});
  ExpectSplit(NewApplet(card)->GetLastRegisteredReceipt(), kAnswer);
  EXPECT_EQ(log.Messages("trace").back(), TraceOf(KeyZeroed(kAnswer, 191, 223)));
  EXPECT_NE(log.Text().find("  REGISTER_REFUND_RECEIPT output"), std::string::npos);
  ExpectKeyHidden(log);
}

}  // namespace
}  // namespace varkoll::applet::applet0300
