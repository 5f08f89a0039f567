/*
 * Exercises FiscalCard through hex commands: the two CPLC answer styles and a refusal, the
 * selection rules around the version command, and the answers to added applet commands and
 * malformed commands.
 */
#include "rig/fiscal_card.h"

#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::rig {
namespace {

std::string Ask(FiscalCard& card, const std::string& command) {
  return hex::EncodeUpper(card.Process(*hex::Decode(command)));
}

CardProfile Profile() {
  CardProfile p;
  p.atr = *hex::Decode(kATRPrimary);
  p.cplc = *hex::Decode(kCPLC);
  return p;
}

// 0E is 14, the length of both applet id strings.
const std::string kSelectPrimary = "00A404000E" + hex::EncodeUpper(bytes::FromString(kPrimaryAID));
const std::string kSelectSam = "00A404000E" + hex::EncodeUpper(bytes::FromString(kSamAID));

TEST(FiscalCard, AnswersCplcWithTagOnClass80AndPlainOnClass00) {
  FiscalCard tagged(Profile());
  // 2A is the 42-byte CPLC length placed after the tag.
  EXPECT_EQ(Ask(tagged, "80CA9F7F00"), "9F7F2A" + hex::EncodeUpper(*hex::Decode(kCPLC)) + "9000");
  EXPECT_EQ(Ask(tagged, "00CA9F7F"), "6E00");

  auto p = Profile();
  p.cplc_class00 = true;
  FiscalCard class00(p);
  EXPECT_EQ(Ask(class00, "80CA9F7F00"), "6D00");
  EXPECT_EQ(Ask(class00, "00CA9F7F"), hex::EncodeUpper(*hex::Decode(kCPLC)) + "9000");

  p.cplc_sw = 0x6A88;
  FiscalCard refusing(p);
  EXPECT_EQ(Ask(refusing, "80CA9F7F00"), "6A88");
}

TEST(FiscalCard, VersionNeedsASelectedAppletAndEndsWithDeselectOrReset) {
  auto p = Profile();
  p.has_primary = false;
  p.version = 0x0305;
  FiscalCard card(p);
  // Before any SELECT the version command is refused, even though it is registered.
  EXPECT_EQ(Ask(card, "00000000"), "6D00");
  EXPECT_EQ(Ask(card, kSelectPrimary), "6A82");
  EXPECT_EQ(Ask(card, kSelectSam), "9000");
  EXPECT_EQ(Ask(card, "00000000"), "03059000");
  // The same command with an Le byte gives the same answer.
  EXPECT_EQ(Ask(card, "0000000000"), "03059000");
  // An empty SELECT deselects the applet.
  EXPECT_EQ(Ask(card, "00A4040000"), "9000");
  EXPECT_EQ(Ask(card, "00000000"), "6D00");
  EXPECT_EQ(Ask(card, kSelectSam), "9000");
  card.Reset();
  EXPECT_EQ(Ask(card, "00000000"), "6D00");
}

TEST(FiscalCard, AddedAppletCommandsAndMalformedCommands) {
  FiscalCard card(Profile());
  card.AddAppletCommand(0x82, [](FiscalCard&, const Apdu& a) {
    return Answer(kSwOK, bytes::Bytes{a.p1, a.p2, uint8_t(a.data.size())});
  });
  EXPECT_EQ(Ask(card, kSelectPrimary), "9000");
  // P1 01, P2 02 and two data bytes come back as 01 02 02.
  EXPECT_EQ(Ask(card, "00820102021122"), "0102029000");
  EXPECT_EQ(Ask(card, "0099000000"), "6D00");
  // Three bytes are too short to parse and are answered 6700.
  EXPECT_EQ(Ask(card, "000000"), "6700");
  EXPECT_EQ(Ask(card, "0082000005AABB"), "6700");
}

}  // namespace
}  // namespace varkoll::rig
