/*
 * Tests the smartcard layer: APDU text forms and builders, response parsing and PC/SC code names,
 * then card and context behaviour over a fake PC/SC library, and finally the same calls over the
 * real stack in rig::DriveRig. In the FakeCard fixture the fake card answers each transmitted
 * command with the front of `answers_` and with 9000 once the queue is empty. `fake_->calls` and
 * Transmitted() record what reached the fake, so tests check the bytes actually sent as well as
 * the result. AdaptISO7816T0Protocol is a global switch that TearDown resets, so one test cannot
 * leak it into another.
 */
#include "smartcard/smartcard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "hex/hex.h"
#include "rig/fake_pcsc.h"
#include "rig/rig.h"

namespace varkoll::smartcard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The full form of a chain, without its closing line break.
std::string Full(const errors::Error& e) {
  // "%+v" prints the whole chain, each cause on its own line indented one more level, as the
  // expected texts show.
  std::string s = fmt::Sprintf("%+v", e);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The hex strings in these tests must be valid, since the decode result is dereferenced unchecked.
CommandAPDU Cmd(const std::string& h) { return CommandAPDU(*hex::Decode(h)); }

TEST(CommandAPDU, TextForms) {
  // A 3-byte header is invalid; Lc must equal the data length ("05" followed by two data bytes
  // fails); and at most one Le byte may follow the data, so two trailing bytes fail.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"000000", "Invalid APDU"},
      {"00A40400", "00 A4 04 00"},
      {"00A4040000", "00 A4 04 00 00"},
      {"00A40400023F00", "00 A4 04 00 02 3F00"},
      {"00A40400023F001C", "00 A4 04 00 02 3F00 1C"},
      {"00A40400053F00", "Invalid APDU"},
      {"00A40400023F001C1D", "Invalid APDU"},
      {"00A404000E" + hex::Encode(bytes::FromString("fiscaldrive001")),
       "00 A4 04 00 0E 66697363616C6472697665303031"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.bytes).String(), c.text) << c.bytes;
}

TEST(CommandAPDU, Builders) {
  // Command1 is the bare header and Command2 adds Le; Command3 without data appends Le 00, and
  // with data it adds Lc, here 0e for the 14 bytes of "fiscaldrive001".
  EXPECT_EQ(hex::Encode(Command1(0x00, 0xCA, 0x9F, 0x7F).Bytes()), "00ca9f7f");
  EXPECT_EQ(hex::Encode(Command2(0x00, 0xC0, 0x00, 0x00, 0x1C).Bytes()), "00c000001c");
  EXPECT_EQ(hex::Encode(Command3(0x80, 0xCA, 0x9F, 0x7F).Bytes()), "80ca9f7f00");
  EXPECT_EQ(hex::Encode(Command3(0x00, 0xA4, 0x04, 0x00, bytes::FromString("fiscaldrive001")).Bytes()),
            "00a404000e" + hex::Encode(bytes::FromString("fiscaldrive001")));
}

TEST(ResponseAPDU, PartsAndText) {
  // The last two bytes are the status, so SW is SW1 * 256 + SW2 (0x90, 0x00 gives 0x9000) and the
  // rest is data.
  auto r = Response({0x03, 0x21, 0x90, 0x00});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SW(), 0x9000);
  EXPECT_EQ(r->SW1(), 0x90);
  EXPECT_EQ(r->SW2(), 0x00);
  EXPECT_EQ(r->Data(), (bytes::Bytes{0x03, 0x21}));
  EXPECT_EQ(r->String(), "0321 9000");
  auto ok = Response({0x90, 0x00});
  EXPECT_EQ(ok->String(), "9000");
  EXPECT_THAT(ok->Data(), IsEmpty());
  // Under two bytes there is no status, so parsing fails with ErrInvalidResponse under a message
  // giving the size.
  auto bad = Response({0x90});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidResponse));
  EXPECT_EQ(Full(bad.error()), "invalid response size 1, it shouldn't be less 2\n  invalid response");
}

TEST(CodeName, StandardNames) {
  EXPECT_EQ(CodeName(0x8010000C), "SCARD_E_NO_SMARTCARD");
  EXPECT_EQ(CodeName(0x80100066), "SCARD_W_UNRESPONSIVE_CARD");
  EXPECT_EQ(CodeName(0x8010002E), "SCARD_E_NO_READERS_AVAILABLE");
  EXPECT_EQ(CodeName(0x80100099), "Unknown error");
  // The prefix is kept verbatim before ": ", which is why the text has a space before the colon.
  EXPECT_EQ(NewPCSCError("can't get attribute ", 0x8010001F).Text(),
            "can't get attribute : SCARD_E_UNSUPPORTED_FEATURE");
}

// A context over the fake with one reader "R" holding a card that answers from a queue.
class FakeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = fake_->AddReader("R");
    r.card = rig::FakeCard{};
    r.card->atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    // The answer ignores the command and pops one queued reply per transmit.
    r.card->respond = [this](bytes::View) {
      bytes::Bytes a = answers_.empty() ? bytes::Bytes{0x90, 0x00} : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      return a;
    };
  }
  // AdaptISO7816T0Protocol is global and would otherwise carry over into later tests.
  void TearDown() override { AdaptISO7816T0Protocol = false; }

  std::unique_ptr<Card> Connect() {
    // The context is kept in ctx_ so tests can list readers again after Connect.
    ctx_ = std::move(*EstablishContext());
    auto readers = ctx_->ListReadersWithCard();
    EXPECT_TRUE(readers && readers->size() == 1);
    auto card = (*readers)[0]->Connect();
    EXPECT_TRUE(card) << card.error().Text();
    return std::move(*card);
  }
  std::string Exchange(Card& card, const std::string& command) {
    auto r = card.TransmitAPDU(Cmd(command));
    // Success and failure both come back as one string, so a case can compare either with
    // EXPECT_EQ.
    return r ? hex::EncodeUpper(r->Bytes()) : "error: " + r.error().Text();
  }

  // fake_ is declared before use_ because members are built in declaration order and use_ installs
  // fake_.
  std::shared_ptr<rig::FakePCSC> fake_ = std::make_shared<rig::FakePCSC>();
  rig::UseLibrary use_{fake_};
  std::deque<bytes::Bytes> answers_;
  // Declared last, so it is destroyed first and the context is released while the fake is still
  // installed.
  std::unique_ptr<Context> ctx_;
};

TEST_F(FakeCard, T0AdaptationAppendsLeAndFetchesOneGetResponse) {
  auto card = Connect();
  // With adaptation a 4-byte command gains Le 00. A bare 61xx answer triggers exactly one GET
  // RESPONSE with Le xx, whose answer is returned even if it is 61xx again. Data before 61xx and
  // any 6Cxx answer are returned unchanged.
  struct Case {
    bool adapt;
    std::vector<bytes::Bytes> answers;
    std::string command, result;
    std::vector<std::string> sent;
  } cases[] = {
      {true, {{0x90, 0x00}}, "00000000", "9000", {"R 0000000000"}},
      {true, {{0x90, 0x00}}, "0000000000", "9000", {"R 0000000000"}},
      {false, {{0x90, 0x00}}, "00000000", "9000", {"R 00000000"}},
      {true, {{0x61, 0x1C}, {0x61, 0x05}}, "00000000", "6105", {"R 0000000000", "R 00C000001C"}},
      {true, {{0x12, 0x34, 0x61, 0x1C}}, "00000000", "1234611C", {"R 0000000000"}},
      {false, {{0x61, 0x1C}}, "00000000", "611C", {"R 00000000"}},
      {true, {{0x6C, 0x10}}, "00B0000000", "6C10", {"R 00B0000000"}},
      {false, {{0x6C, 0x10}}, "00B0000000", "6C10", {"R 00B0000000"}},
  };
  for (auto& c : cases) {
    AdaptISO7816T0Protocol = c.adapt;
    answers_.assign(c.answers.begin(), c.answers.end());
    // Cleared per case so Transmitted() holds only this case's commands.
    fake_->calls.clear();
    EXPECT_EQ(Exchange(*card, c.command), c.result) << c.command;
    EXPECT_EQ(fake_->Transmitted(), c.sent) << c.command;
  }
}

TEST_F(FakeCard, TransmitFailuresNameTheCommandAsSent) {
  auto card = Connect();
  AdaptISO7816T0Protocol = true;
  // The one-byte second answer makes the GET RESPONSE reply unparsable.
  answers_ = {{0x61, 0x1C}, {0x90}};
  auto r = card->TransmitAPDU(Cmd("00000000"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidResponse));
  // The error names the GET RESPONSE command, the one whose reply failed, not the command the
  // caller passed.
  EXPECT_EQ(Full(r.error()),
            "failed to parse response '90' for apdu command '00 C0 00 00 1C' of smartcard id '1'\n"
            "  invalid response size 1, it shouldn't be less 2\n    invalid response");

  fake_->Find("R")->card->transmit_error = kErrNotTransacted;
  r = card->TransmitAPDU(Cmd("00000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transmission failed: SCARD_E_NOT_TRANSACTED");
  // The outer message shows the adapted five-byte command, so errors name the bytes that went to
  // the card.
  EXPECT_EQ(Full(r.error()),
            "failed to transmit apdu command '00 00 00 00 00' to smartcard id '1'\n"
            "  failed to transmit command 0000000000 to smartcard id 1\n"
            "    transmission failed: SCARD_E_NOT_TRANSACTED");
}

TEST_F(FakeCard, EmptyAndOverlongCommandsNeverReachPCSC) {
  auto card = Connect();
  fake_->calls.clear();
  // An empty command fails before reaching PC/SC.
  auto raw = card->Transmit({});
  ASSERT_FALSE(raw);
  EXPECT_TRUE(errors::Is(raw.error(), ErrEmptyCommand));
  // 256 data bytes cannot fit the one-byte Lc and is refused, while 255 below is accepted.
  auto big = card->TransmitAPDU(Command3(0x00, 0x13, 0x00, 0x00, bytes::Bytes(256, 0xAA)));
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrCommandTooLong)) << Full(big.error());
  // Checked before the 255-byte call, so neither refused command was transmitted.
  EXPECT_THAT(fake_->Transmitted(), IsEmpty());
  auto max = card->TransmitAPDU(Command3(0x00, 0x13, 0x00, 0x00, bytes::Bytes(255, 0xAA)));
  EXPECT_TRUE(max);
}

TEST_F(FakeCard, ATRFallsBackToStatusAndIsCachedOnlyOnSuccess) {
  auto card = Connect();
  auto& fc = *fake_->Find("R")->card;
  fc.attrib_error = kErrUnsupportedFeature;
  fc.status_error = 0x80100069;
  fake_->calls.clear();
  // With both the attribute and the status read failing, ATR() yields an empty value.
  EXPECT_TRUE(card->ATR().Empty());
  fc.status_error = 0;
  // The attribute read still fails, so this ATR comes from the card status fallback.
  EXPECT_EQ(card->ATR().String(), "3b80800101");
  EXPECT_EQ(card->ATR().String(), "3b80800101");
  // Only the failed first call and the succeeding second call reach the fake; the third ATR() is
  // served from the cache.
  EXPECT_THAT(fake_->calls, ElementsAre("attrib R", "cardstatus R", "attrib R", "cardstatus R"));
}

TEST_F(FakeCard, ConnectAndDisconnect) {
  auto card = Connect();
  ASSERT_EQ(card->Disconnect(), nullptr);
  EXPECT_EQ(fake_->calls.back(), "disconnect R 1");  // always with a card reset
  card.reset();
  // No card handle stays open once the disconnected card is destroyed.
  EXPECT_EQ(fake_->open_cards, 0);

  auto& r = *fake_->Find("R");
  r.connect_error = kErrSharingViolation;
  auto readers = ctx_->ListReaders();
  auto failed = (*readers)[0]->Connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Full(failed.error()),
            "failed connect smartcard in reader 'R'\n  can't connect to card: SCARD_E_SHARING_VIOLATION");

  r.connect_error = 0;
  // Protocol 4 is not one the layer accepts, so Connect fails after the fake has connected.
  r.card->protocol = 4;
  failed = (*readers)[0]->Connect();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrUnsupportedProtocol));
  EXPECT_EQ(fmt::Sprintf("%v", failed.error().AsChain()->Messages()[0]), "unrecognized smartcard protocol 4");
  // The handle from the rejected protocol was released again.
  EXPECT_EQ(fake_->open_cards, 0);
}

TEST_F(FakeCard, ListingKeepsOnlyUsableCards) {
  // Readers list in the order added: R, mute, empty, B; a mute card and an empty reader are left
  // out of ListReadersWithCard.
  fake_->AddReader("mute").state = kStatePresent | kStateMute;
  fake_->AddReader("empty").state = 0;
  auto& b = fake_->AddReader("B");
  // An extra state bit next to the present flag does not stop B from counting as holding a card.
  b.state = kStatePresent | 0x10;
  auto ctx = std::move(*EstablishContext());
  auto all = ctx->ListReaders();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto with = ctx->ListReadersWithCard();
  ASSERT_TRUE(with);
  std::vector<std::string> names;
  for (auto& r : *with) names.push_back(r->Name());
  EXPECT_THAT(names, ElementsAre("R", "B"));
  EXPECT_FALSE((*all)[1]->IsCardPresent());
  EXPECT_TRUE((*all)[0]->IsCardPresent());
  // WaitForCardPresent returns the first reader with a usable card, here R.
  auto first = ctx->WaitForCardPresent();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Name(), "R");
}

TEST(FakeContext, NoReadersAndFailures) {
  auto fake = std::make_shared<rig::FakePCSC>();
  rig::UseLibrary use(fake);
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx);
  // Having no readers gives empty lists, not errors.
  EXPECT_THAT(*(*ctx)->ListReaders(), IsEmpty());
  EXPECT_THAT(*(*ctx)->ListReadersWithCard(), IsEmpty());
  fake->list_error = 0x8010001D;
  // The list error is wrapped with the outer message seen in Full.
  auto failed = (*ctx)->ListReadersWithCard();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Full(failed.error()),
            "failed to get status of smartcard readers\n  can't list readers: SCARD_E_NO_SERVICE");
  fake->release_error = 0x80100003;
  EXPECT_EQ((*ctx)->Release().Text(), "can't release context: SCARD_E_INVALID_HANDLE");
  fake->establish_error = 0x8010001D;
  auto none = EstablishContext();
  ASSERT_FALSE(none);
  EXPECT_EQ(Full(none.error()), "failed to establish context\n  can't establish context: SCARD_E_NO_SERVICE");
}

// The same layer over the real pcsc-lite and pcscd.
class SmartcardRig : public rig::DriveRig {};

// Only the second of the rig's two readers gets a card, so reader 0 stays empty.
TEST_F(SmartcardRig, RealStack) {
  Insert(1, {.atr = rig::kATRSam});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto all = (*ctx)->ListReaders();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->Name(), ReaderName(0));
  EXPECT_FALSE((*all)[0]->IsCardPresent());
  EXPECT_TRUE((*all)[1]->IsCardPresent());
  auto with = (*ctx)->ListReadersWithCard();
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 1u);
  auto card = (*with)[0]->Connect();
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ((*card)->ATR().String(), rig::kATRSam);
  // Command3 without data sends Le 00; the card returns 45 data bytes with status 9000.
  auto r = (*card)->TransmitAPDU(Command3(0x80, 0xCA, 0x9F, 0x7F));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SW(), 0x9000);
  EXPECT_EQ(r->Data().size(), 45u);
  EXPECT_EQ((*card)->Disconnect(), nullptr);

  // Connecting to the empty reader fails with the PC/SC no-card code.
  auto empty = (*all)[0]->Connect();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "can't connect to card: SCARD_E_NO_SMARTCARD");
  EXPECT_EQ((*ctx)->Release(), nullptr);
}

}  // namespace
}  // namespace varkoll::smartcard
