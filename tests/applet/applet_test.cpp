/*
 * Checks status-word naming and the applet's GetVersion command. Known SW codes map to names,
 * others fall back to ERROR_ISO7816_ followed by four uppercase hex digits, and an SW error
 * survives wrapping so errors::As still finds its code. GetVersion runs against a one-answer card
 * to cover success, status failures, short data and a lost link.
 */
#include "applet/applet.h"

#include <gtest/gtest.h>

#include "applet/sw.h"
#include "hex/hex.h"

namespace varkoll::applet {
namespace {

TEST(SW, Names) {
  struct Case {
    uint16_t code;
    std::string name;
  } cases[] = {
      {0x9000, "SUCCESS"},
      {0x9001, "ERROR_ALREADY_INITIALIZED"},
      {0x9008, "ERROR_RECEIPT_NOT_FOUND"},
      {0x900F, "ERROR_RECEIPT_TOTAL_PRICE_MISMATCH"},
      {0x901C, "ERROR_ACKNOWLEGE_WRONG_LENGTH"},
      {0x9035, "ERROR_MAINTENANCE_REQUIRED"},
      {0x9036, "ERROR_CONFIGURE_UNLOCK_KEY_INVALID"},
      {0x9037, "ERROR_ISO7816_9037"},
      {0x6A82, "ERROR_ISO7816_6A82"},
      {0x0001, "ERROR_ISO7816_0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SW(c.code).Text(), c.name);
    auto err = NewSW(c.code);
    EXPECT_EQ(err.Text(), c.name);
    ASSERT_NE(err.AsChain(), nullptr);
    EXPECT_EQ(err.AsChain()->Messages(), std::vector<std::string>{c.name});
    const SW* sw = errors::As<SW>(errors::Wrapf(err, "caller context"));
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->Code, c.code);
  }
}

// A card that gives one fixed answer to every command.
class OneAnswer final : public smartcard::Card {
 public:
  // An empty answer makes every TransmitAPDU fail with "link down"; each command sent is recorded
  // as uppercase hex.
  explicit OneAnswer(std::string answer_hex) : answer_(*hex::Decode(answer_hex)) {}
  smartcard::ATR ATR() override { return {}; }
  errors::Error Disconnect() override { return nullptr; }
  tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View) override { return answer_; }
  tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitAPDU(
      const smartcard::CommandAPDU& c) override {
    sent.push_back(hex::EncodeUpper(c.Bytes()));
    if (answer_.empty()) return tl::unexpected(errors::New("link down"));
    return smartcard::Response(answer_);
  }
  std::vector<std::string> sent;

 private:
  bytes::Bytes answer_;
};

TEST(GetVersion, Answers) {
  struct Case {
    std::string answer;
    uint16_t version;
    std::string cause;  // empty: success
  } cases[] = {
      {"03219000", 0x0321, ""},
      {"0321FF9000", 0x0321, ""},
      {"6A82", 0, "ERROR_ISO7816_6A82"},
      {"9001", 0, "ERROR_ALREADY_INITIALIZED"},
      {"9000", 0, "bad applet response"},
      {"039000", 0, "bad applet response"},
      {"", 0, "link down"},
  };
  // Two data bytes before 9000 give the version high byte first, and a third byte is ignored;
  // fewer than two fail as a bad applet response. Each failure ends its chain with "failed to get
  // version", and exactly one 00000000 command is sent per call.
  for (const auto& c : cases) {
    OneAnswer card(c.answer);
    auto v = NewApplet(card).GetVersion();
    EXPECT_EQ(card.sent, std::vector<std::string>{"00000000"});
    if (c.cause.empty()) {
      ASSERT_TRUE(v) << c.answer;
      EXPECT_EQ(*v, c.version);
      continue;
    }
    ASSERT_FALSE(v) << c.answer;
    EXPECT_EQ(v.error().Text(), c.cause);
    EXPECT_EQ(v.error().AsChain()->Messages().back(), "failed to get version");
  }
  // The size failure also matches ErrBadAppletResponse through errors::Is.
  OneAnswer bad("9000");
  EXPECT_TRUE(errors::Is(NewApplet(bad).GetVersion().error(), ErrBadAppletResponse));
}

}  // namespace
}  // namespace varkoll::applet
