/*
 * Tests the terminal's search for a fiscal drive by factory id: across readers it reads the CPLC,
 * selects the drive's applet, reads its version, runs the operation and deselects. Most tests run
 * it over a fake PC/SC library that records every call and transmitted command, so whole exchanges
 * can be compared in order. The last group runs it over a real PC/SC stack with emulated drives.
 * The terminal keeps process-wide switches and a per-drive cache of the chosen applet id, so every
 * fixture resets them before and after each test.
 */
#include "terminal/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "applet/sw.h"
#include "hex/hex.h"
#include "rig/fake_pcsc.h"
#include "rig/rig.h"

namespace varkoll::terminal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The select command ends in a 14-byte (0x0E) applet id made from the text, upper-case hex; the
// SAM id below differs only in its last characters.
const std::string kSelectPrimary = "00A404000E" + hex::EncodeUpper(bytes::FromString("fiscaldrive001"));
const std::string kSelectSam = "00A404000E" + hex::EncodeUpper(bytes::FromString("fiscaldriveS01"));
const std::string kGetData = "80CA9F7F00";
const std::string kVersion = "00000000";
const std::string kDeselect = "00A4040000";

// A second drive: the same CPLC but for its first byte.
const std::string kOtherCPLC = "5" + rig::kCPLC.substr(1);

// Both dereferences assume well-formed input: the hex must decode and the bytes must make a
// factory id.
codec::FactoryID IdOf(const std::string& cplc) { return *codec::NewFactoryID(*hex::Decode(cplc)); }

// With no arguments the card has the known primary ATR and the CPLC that Run looks for.
rig::CardProfile Profile(const std::string& atr = rig::kATRPrimary, const std::string& cplc = rig::kCPLC) {
  rig::CardProfile p;
  p.atr = *hex::Decode(atr);
  p.cplc = *hex::Decode(cplc);
  return p;
}

// Puts every process-wide setting of the terminal back to its default.
void ResetSwitches() {
  // These settings outlive a test, so one test's switch or cached applet id would otherwise change
  // the next test's exchanges.
  ConnectUnknownJavacard = false;
  DisableDeselectApplet = false;
  PromiscuousMode = false;
  USBPowerControl = nullptr;
  smartcard::AdaptISO7816T0Protocol = false;
  // Clears the applet id remembered per drive, which SamFallbackIsCachedPerDrive relies on
  // starting empty.
  ForgetAppletIDs();
}

// Records the power cycle; on power-on it can mend the fake readers.
class FakeUSB final : public usbcontrol::USBControl {
 public:
  bool IsEnabled() const override { return true; }
  // The interface methods are const, so calls is mutable to let them record.
  void PowerOffUSB() const override { calls.push_back("off"); }
  void PowerOnUSB() const override {
    calls.push_back("on");
    // Runs after "on" is recorded, letting a test make the reader work again only after the cycle.
    if (on_power_on) on_power_on();
  }
  mutable std::vector<std::string> calls;
  std::function<void()> on_power_on;
};

class TerminalFake : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwitches(); }
  // Every context and card the terminal opened must be closed again, also on error paths.
  void TearDown() override {
    ResetSwitches();
    EXPECT_EQ(fake_->open_contexts, 0);
    EXPECT_EQ(fake_->open_cards, 0);
  }
  rig::FakeReader& Drive(const std::string& reader, rig::CardProfile p = Profile()) {
    auto& r = fake_->AddReader(reader);
    r.card = rig::FakeCard::Fiscal(std::move(p));
    return r;
  }
  // Runs Execute with an op that records the version it got.
  errors::Error Run(const std::string& cplc = rig::kCPLC, errors::Error op_err = nullptr) {
    // op_err is captured by value so the lambda needs no reference to the argument; versions_
    // collects one entry per call of the operation.
    return Execute(IdOf(cplc), [&, op_err](smartcard::Card&, uint16_t v) {
      versions_.push_back(v);
      return op_err;
    });
  }

  // Declared before use_ so the fake exists when use_ installs it as the PC/SC library.
  std::shared_ptr<rig::FakePCSC> fake_ = std::make_shared<rig::FakePCSC>();
  rig::UseLibrary use_{fake_};
  rig::LogCapture log_;
  std::vector<uint16_t> versions_;
};

TEST_F(TerminalFake, DriveInTheSecondReader) {
  Drive("A", Profile(rig::kATRPrimary, kOtherCPLC));
  Drive("B");
  // Reader A is tried first, refused after its GET DATA, and disconnected; the whole transaction
  // then runs on B.
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(versions_, ElementsAre(0x0321));
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "B " + kGetData, "B " + kSelectPrimary,
                                                "B " + kVersion, "B " + kDeselect));
  EXPECT_THAT(fake_->calls, Contains("disconnect A 1"));
  EXPECT_EQ(fake_->calls.back(), "release");
  // The trace logs each command with spaced bytes and each answer as data followed by the status
  // word.
  EXPECT_THAT(
      log_.Messages("trace"),
      ElementsAre("<< 80 CA 9F 7F 00", ">> 9F7F2A" + hex::EncodeUpper(*hex::Decode(kOtherCPLC)) + " 9000",
                  "<< 80 CA 9F 7F 00", ">> 9F7F2A" + hex::EncodeUpper(*hex::Decode(rig::kCPLC)) + " 9000",
                  "<< 00 A4 04 00 0E 66697363616C6472697665303031", ">> 9000", "<< 00 00 00 00",
                  ">> 0321 9000", "<< 00 A4 04 00 00", ">> 9000"));
  EXPECT_THAT(log_.Messages("debug"),
              Contains("card name: " + rig::kATRPrimary + ": FEITIAN_USB_JAVACARD_1 (blue)"));
}

TEST_F(TerminalFake, DriveInTheFirstReaderLeavesTheSecondAlone) {
  Drive("A");
  Drive("B");
  ASSERT_EQ(Run(), nullptr);
  // The search stops at the first drive whose factory id matches, so reader B is never connected.
  EXPECT_THAT(fake_->calls, Not(Contains("connect B")));
}

TEST_F(TerminalFake, SamFallbackIsCachedPerDrive) {
  auto p = Profile();
  p.has_primary = false;
  // Without the primary applet the first select answers 6A82 and the terminal falls back to the
  // SAM applet id.
  auto& r = Drive("A", p);
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "A " + kSelectPrimary, "A " + kSelectSam,
                                                "A " + kVersion, "A " + kDeselect));
  EXPECT_THAT(log_.Messages("warning"), ElementsAre("failed to execute select applet command: 6A82"));
  EXPECT_THAT(log_.Messages("debug"), Contains("will try to select sam card applet id"));

  fake_->calls.clear();
  ASSERT_EQ(Run(), nullptr);
  // The second run goes straight to the SAM id remembered for this drive, skipping the primary
  // select.
  EXPECT_THAT(fake_->Transmitted(),
              ElementsAre("A " + kGetData, "A " + kSelectSam, "A " + kVersion, "A " + kDeselect));

  // The cached SAM id refused: no second try with the primary one.
  p.has_sam = false;
  r.card = rig::FakeCard::Fiscal(p);
  fake_->calls.clear();
  auto err = Run();
  // Once the cached id is refused the run fails at once; the expected commands show no retry with
  // the primary id.
  EXPECT_TRUE(errors::Is(err, ErrFailedToSelectApplet));
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "A " + kSelectSam));
}

TEST_F(TerminalFake, RefusedSelectWithoutFallback) {
  // An ATR the table maps to the SAM applet id, so there is no other id to fall back to.
  auto p = Profile("3b9c9580811f039067464a01009804f272fe000c");  // a card of the SAM applet id
  p.has_sam = false;
  Drive("A", p);
  auto usb = std::make_shared<FakeUSB>();
  USBPowerControl = usb;
  auto err = Run();
  ASSERT_TRUE(errors::Is(err, ErrFailedToSelectApplet));
  EXPECT_EQ(err.AsChain()->Messages(),
            std::vector<std::string>{"failed to execute select applet command: ERROR_ISO7816_6A82"});
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "A " + kSelectSam));
  // A refused select is not an error that triggers the USB power cycle, and the operation never
  // runs.
  EXPECT_THAT(usb->calls, IsEmpty());
  EXPECT_THAT(versions_, IsEmpty());
}

TEST_F(TerminalFake, CPLCReads) {
  auto class00 = Profile();
  class00.cplc_class00 = true;
  Drive("A", class00);
  ASSERT_EQ(Run(), nullptr);
  // When the class-80 GET DATA is not answered with data, a class-00 read without a length byte
  // follows.
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "A 00CA9F7F", "A " + kSelectPrimary,
                                                "A " + kVersion, "A " + kDeselect));

  // The class-00 answer is used as it comes, even when it starts with the tag.
  rig::FakeCard tagged;
  tagged.atr = *hex::Decode(rig::kATRPrimary);
  tagged.respond = [](bytes::View c) {
    // Refuses the class-80 read so the class-00 read is used, and answers it with the tag and
    // length still in front of the CPLC.
    if (c[0] == 0x80) return bytes::Bytes{0x6D, 0x00};
    return *hex::Decode("9F7F2A" + rig::kCPLC + "9000");
  };
  fake_->Find("A")->card = tagged;
  EXPECT_EQ(Run(), ErrNoCardFound);  // its factory id starts with 9f7f2a, not the drive's

  auto refusing = Profile();
  refusing.cplc_sw = 0x6A88;
  fake_->Find("A")->card = rig::FakeCard::Fiscal(refusing);
  // A refusing status word on both reads skips the drive with a warning naming the reader and the
  // status.
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(log_.Messages("warning"), Contains("failed to read CPLC of card in reader 'A': 6A88"));
}

TEST_F(TerminalFake, ShortCPLCAndTransmitFailures) {
  // 34 hex digits give only 17 bytes, too short for a factory id.
  auto& r = Drive("A", Profile(rig::kATRPrimary, rig::kCPLC.substr(0, 34)));
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(log_.Messages("warning"), Contains("bad factory id"));
  // A transmit error is logged as an error and the drive skipped, so the result is again no card
  // found.
  r.card->transmit_error = smartcard::kErrNotTransacted;
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(log_.Messages("error"),
              Contains("failed to execute CPLC command: transmission failed: SCARD_E_NOT_TRANSACTED"));
}

TEST_F(TerminalFake, ConnectFailures) {
  struct Case {
    // A value of 0 connects without error to a card holding the other CPLC, so it is reachable but
    // not the wanted drive.
    std::vector<uint32_t> connect_errors;  // per reader; 0: a card that is another drive
    errors::Error want;
  } cases[] = {
      {{smartcard::kWarnUnresponsiveCard}, ErrUnresponsiveCard},
      {{smartcard::kErrProtoMismatch}, ErrUnresponsiveCard},
      {{smartcard::kErrSharingViolation}, ErrNoCardFound},
      {{smartcard::kWarnUnresponsiveCard, 0}, ErrNoCardFound},
      {{0, smartcard::kWarnUnresponsiveCard}, ErrUnresponsiveCard},
  };
  // USBPowerControl is unset, so no power cycle changes these outcomes; the mixed rows show that
  // the last reader tried sets the result.
  for (const auto& c : cases) {
    fake_->readers.clear();
    for (size_t i = 0; i < c.connect_errors.size(); ++i) {
      auto& r = Drive(std::string(1, char('A' + i)), Profile(rig::kATRPrimary, kOtherCPLC));
      // Protocol mismatch and unresponsive both end as ErrUnresponsiveCard, while a sharing
      // violation ends as no card found.
      r.connect_error = c.connect_errors[i];
    }
    EXPECT_EQ(Run(), c.want) << c.connect_errors.size() << " " << std::hex << c.connect_errors[0];
  }
  EXPECT_THAT(
      log_.Messages("warning"),
      Contains("failed to connect card in reader 'A': can't connect to card: SCARD_W_UNRESPONSIVE_CARD"));
  EXPECT_THAT(log_.Messages("debug"), Contains("caught error SCARD_E_PROTO_MISMATCH"));
  EXPECT_THAT(log_.Messages("debug"), Contains("return error SCARD_W_UNRESPONSIVE_CARD"));
}

TEST_F(TerminalFake, PowerCycleAfterAnUnresponsiveFirstPass) {
  auto& r = Drive("A");
  r.connect_error = smartcard::kWarnUnresponsiveCard;
  auto usb = std::make_shared<FakeUSB>();
  // The reader stays unresponsive until the power comes back, so only the second pass can succeed.
  usb->on_power_on = [this] { fake_->Find("A")->connect_error = 0; };
  USBPowerControl = usb;
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(usb->calls, ElementsAre("off", "on"));
  EXPECT_THAT(versions_, ElementsAre(0x0321));
  EXPECT_THAT(log_.Messages("debug"), Contains("handling error: SCARD_W_UNRESPONSIVE_CARD"));
  EXPECT_THAT(log_.Messages("debug"), Contains("re-executing transaction"));
}

TEST_F(TerminalFake, OnePowerCycleAtMost) {
  auto usb = std::make_shared<FakeUSB>();
  USBPowerControl = usb;
  // No reader at all: after one off-on cycle the second pass fails the same way and its error is
  // returned.
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(usb->calls, ElementsAre("off", "on"));
  EXPECT_THAT(log_.Messages("debug"),
              ElementsAre("handling error: no card found", "will try to restart usb port",
                          "re-executing transaction", "restarting usb port was useless: no card found"));
  // Not enabled: no cycle.
  USBPowerControl = usbcontrol::NewUSBControl("", "true");
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(usb->calls, ElementsAre("off", "on"));
}

TEST_F(TerminalFake, OperationErrorIsReturnedUnchangedAfterTheDeselect) {
  Drive("A");
  auto usb = std::make_shared<FakeUSB>();
  USBPowerControl = usb;
  // Even an op error that wraps a terminal base error is not one of them.
  auto op_err = errors::Wrapf(ErrNoCardFound, "op context");
  // The operation's error is returned as the same object, without wrapping, even though it wraps
  // ErrNoCardFound, and causes no power cycle.
  EXPECT_EQ(Run(rig::kCPLC, op_err), op_err);
  EXPECT_EQ(fake_->Transmitted().back(), "A " + kDeselect);
  EXPECT_THAT(usb->calls, IsEmpty());

  // With deselect disabled the version command is the last command sent.
  DisableDeselectApplet = true;
  fake_->calls.clear();
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(fake_->Transmitted().back(), "A " + kVersion);
}

TEST_F(TerminalFake, VersionFailure) {
  auto p = Profile();
  p.version = 0x0321;
  rig::FakeCard card = rig::FakeCard::Fiscal(p);
  auto inner = card.respond;
  card.respond = [inner](bytes::View c) {
    // Only the four-byte version command has 0x00 as its second byte, so just that command is
    // refused with 6D00.
    if (c.size() == 4 && c[1] == 0x00) return bytes::Bytes{0x6D, 0x00};
    return inner(c);
  };
  fake_->AddReader("A").card = card;
  auto err = Run();
  ASSERT_TRUE(err);
  // The error's text is the status word, the chain ends with the context message, and the status
  // stays reachable through errors::As.
  EXPECT_EQ(err.Text(), "ERROR_ISO7816_6D00");
  EXPECT_EQ(err.AsChain()->Messages().back(), "failed to get applet version");
  EXPECT_NE(errors::As<applet::SW>(err), nullptr);
  EXPECT_THAT(versions_, IsEmpty());
  // A failed version read returns before the deselect.
  EXPECT_NE(fake_->Transmitted().back(), "A " + kDeselect);
}

TEST_F(TerminalFake, UnknownATR) {
  auto p = Profile("3b021450");
  Drive("A", p);
  // By default a card whose ATR is not in the table is skipped without being read.
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_THAT(log_.Messages("debug"), Contains("skipped unknown ATR: 3b021450"));
  ConnectUnknownJavacard = true;
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(log_.Messages("debug"), Contains("card name: 3b021450: UNKNOWN_3b021450"));
  EXPECT_THAT(fake_->Transmitted(), Contains("A " + kSelectSam));
  // An unknown card is allowed in with the SAM applet id; the primary id is never tried.
  EXPECT_THAT(fake_->Transmitted(), Not(Contains("A " + kSelectPrimary)));
}

TEST_F(TerminalFake, PromiscuousMode) {
  PromiscuousMode = true;
  Drive("A", Profile("3b021450"));  // unknown: skipped
  Drive("B", Profile(rig::kATRPrimary, kOtherCPLC));
  Drive("C");
  // In promiscuous mode the first known card is used without any CPLC read, so B serves a request
  // for C's id.
  ASSERT_EQ(Run(), nullptr);  // asked for C's id, B is used
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("B " + kSelectSam, "B " + kVersion, "B " + kDeselect));

  fake_->calls.clear();
  std::vector<std::string> seen;
  ASSERT_EQ(Each([&](smartcard::Reader& r, smartcard::Card&, const codec::FactoryID& id) {
              seen.push_back(r.Name() + " " + id.String());
              return errors::Error();
            }),
            nullptr);
  // Each reports an id of all ff bytes, and selects and deselects without reading the version.
  EXPECT_THAT(seen, ElementsAre("B ffffffffffffffffffffffffffffffffffff"));
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("B " + kSelectSam, "B " + kDeselect));
}

TEST_F(TerminalFake, EachLogsOperationErrorsAndSkipsUnreadableCards) {
  // With no readers Each returns ErrNoCardFound.
  EXPECT_EQ(Each([](auto&, auto&, auto&) { return errors::Error(); }), ErrNoCardFound);
  Drive("A");
  auto refusing = Profile();
  refusing.cplc_sw = 0x6A88;
  Drive("B", refusing);
  Drive("C", Profile(rig::kATRPrimary, kOtherCPLC));
  std::vector<std::string> seen;
  auto failing = errors::New("op failed");
  EXPECT_EQ(Each([&](smartcard::Reader& r, smartcard::Card&, const codec::FactoryID& id) {
              seen.push_back(r.Name() + " " + id.String());
              return failing;
            }),
            nullptr);
  // Each passes the first 18 bytes of the CPLC as the id; B, whose CPLC read is refused, is
  // skipped.
  EXPECT_THAT(seen, ElementsAre("A " + rig::kCPLC.substr(0, 36), "C " + kOtherCPLC.substr(0, 36)));
  // Operation errors are only logged; Each goes on to the next card and still returns success.
  EXPECT_THAT(log_.Messages("error"), ElementsAre("failed to execute callback function: op failed",
                                                  "failed to execute callback function: op failed"));
  // Outside promiscuous mode Each sends only GET DATA, no select.
  EXPECT_THAT(fake_->Transmitted(), ElementsAre("A " + kGetData, "B " + kGetData, "C " + kGetData));

  fake_->readers.clear();
  Drive("A").connect_error = smartcard::kWarnUnresponsiveCard;
  EXPECT_EQ(Each([](auto&, auto&, auto&) { return errors::Error(); }), ErrUnresponsiveCard);
}

TEST_F(TerminalFake, ContextAndListingErrors) {
  fake_->establish_error = 0x8010001D;
  auto err = Run();
  EXPECT_EQ(err.Text(), "can't establish context: SCARD_E_NO_SERVICE");
  fake_->establish_error = 0;
  Drive("A");
  fake_->status_error = 0x80100003;
  // A failing status call fails the listing of readers; the expected text names the error.
  err = Each([](auto&, auto&, auto&) { return errors::Error(); });
  EXPECT_EQ(err.Text(), "get status change failed: SCARD_E_INVALID_HANDLE");
  fake_->status_error = 0;
  fake_->release_error = 0x80100003;
  // A failing release of the context is only logged; the run still returns its own result.
  EXPECT_EQ(Run(kOtherCPLC), ErrNoCardFound);
  EXPECT_THAT(
      log_.Messages("error"),
      Contains("failed to release terminal service context: can't release context: SCARD_E_INVALID_HANDLE"));
}

TEST(ATRDB, Table) {
  const auto& rows = KnownATRs().Entries();
  ASSERT_EQ(rows.size(), 16u);
  for (const auto& r : rows) {
    uint8_t x = 0;
    // XOR of every byte after the first must be zero when the last byte is the check byte; for
    // 3b80800101, 80^80^01^01 is 0.
    for (size_t i = 1; i < r.ATR.bytes.size(); ++i) x ^= r.ATR.bytes[i];
    EXPECT_EQ(x, 0) << r.Name;  // the check byte of every row
  }
  auto row7 = KnownATRs().Find(smartcard::ATR{*hex::Decode("3bfc180000813180459067464a010146040000000028")});
  ASSERT_TRUE(row7);
  EXPECT_EQ(row7->String(), "3bfc180000813180459067464a010146040000000028: FEITIAN_JAVACARD_3");
  EXPECT_EQ(row7->AppletID, SamAppletID);
  auto row15 = KnownATRs().Find(smartcard::ATR{*hex::Decode("3bfc180000813180459067464a010146040000000129")});
  EXPECT_EQ(row15->Name, "VADES_JAVACARD_3");
  // Lookup needs the exact bytes: both a shorter ATR and one with an extra trailing byte are not
  // found.
  EXPECT_FALSE(KnownATRs().Find(smartcard::ATR{*hex::Decode("3b808001")}));
  EXPECT_FALSE(KnownATRs().Find(smartcard::ATR{*hex::Decode("3b80800101ff")}));
  EXPECT_EQ(KnownATRs().Find(smartcard::ATR{*hex::Decode("3b80800101")})->Name, "NXP_JAVACARD_1");
}

// The terminal over the real PC/SC stack and emulated drives.
class TerminalRig : public rig::DriveRig {
 protected:
  void SetUp() override {
    ResetSwitches();
    rig::DriveRig::SetUp();
  }
  void TearDown() override {
    ResetSwitches();
    rig::DriveRig::TearDown();
  }
  errors::Error Run(const std::string& cplc = rig::kCPLC) {
    return Execute(IdOf(cplc), [&](smartcard::Card&, uint16_t v) {
      versions_.push_back(v);
      return errors::Error();
    });
  }
  std::vector<uint16_t> versions_;
};

TEST_F(TerminalRig, FindsTheDriveSelectsReadsTheVersionAndDisconnects) {
  auto& drive = Insert(0, {.version = "0305"});
  rig::LogCapture log;
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(versions_, ElementsAre(0x0305));
  EXPECT_THAT(drive.Commands(), ElementsAre(kGetData, kSelectPrimary, kVersion, kDeselect));

  // Our trace lines match the exchanges pcscd passed to the driver.
  std::vector<std::string> ours;
  // Keeps only command and answer lines and drops their spaces, so "<< 80 CA 9F 7F 00" becomes "<<
  // 80CA9F7F00", the form the daemon records.
  for (const auto& m : log.Messages("trace")) {
    if (m.rfind("<< ", 0) != 0 && m.rfind(">> ", 0) != 0) continue;
    std::string s;
    for (char c : m) {
      if (c != ' ') s += c;
    }
    ours.push_back(s.substr(0, 2) + " " + s.substr(2));
  }
  EXPECT_EQ(ours, pcscd().Exchanges());
}

TEST_F(TerminalRig, EachVisitsTwoDrivesInReaderOrder) {
  // Drives are inserted in reverse order to show that Each visits them in reader order, not
  // insertion order.
  Insert(1, {.atr = rig::kATRSam, .cplc = kOtherCPLC});
  Insert(0);
  std::vector<std::string> seen;
  ASSERT_EQ(Each([&](smartcard::Reader& r, smartcard::Card& card, const codec::FactoryID& id) {
              seen.push_back(r.Name() + " " + card.ATR().String() + " " + id.String());
              return errors::Error();
            }),
            nullptr);
  EXPECT_THAT(seen, ElementsAre(ReaderName(0) + " " + rig::kATRPrimary + " " + rig::kCPLC.substr(0, 36),
                                ReaderName(1) + " " + rig::kATRSam + " " + kOtherCPLC.substr(0, 36)));
  // The second drive can also be found by its own factory id.
  ASSERT_EQ(Run(kOtherCPLC), nullptr);
}

TEST_F(TerminalRig, SamFallbackAndItsCache) {
  auto& drive = Insert(0, {.no_primary = true});
  ASSERT_EQ(Run(), nullptr);
  ASSERT_EQ(Run(), nullptr);
  // The SAM fallback is remembered between runs over the real stack too.
  EXPECT_THAT(drive.Commands(), ElementsAre(kGetData, kSelectPrimary, kSelectSam, kVersion, kDeselect,  //
                                            kGetData, kSelectSam, kVersion, kDeselect));
}

TEST_F(TerminalRig, CPLCWithClass00) {
  auto& drive = Insert(0, {.cplc_class00 = true});
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(drive.Commands(), ElementsAre(kGetData, "00CA9F7F", kSelectPrimary, kVersion, kDeselect));
}

TEST_F(TerminalRig, NoCardPresent) {
  // An empty ATR leaves the slot without a card, which both Run and Each report as no card found.
  Insert(0, {.atr = ""});
  EXPECT_EQ(Run(), ErrNoCardFound);
  EXPECT_EQ(Each([](auto&, auto&, auto&) { return errors::Error(); }), ErrNoCardFound);
}

TEST_F(TerminalRig, T0OnlyCardWithTheAdaptation) {
  auto& drive = Insert(0, {.atr = "3b021450"});  // offers T=0 alone
  ConnectUnknownJavacard = true;
  smartcard::AdaptISO7816T0Protocol = true;
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(versions_, ElementsAre(0x0321));
  // With the T=0 adaptation the version command goes out with an extra length byte, and the daemon
  // logs a T=0 exchange.
  EXPECT_THAT(drive.Commands(), ElementsAre(kGetData, kSelectSam, "0000000000", kDeselect));
  EXPECT_THAT(pcscd().Log(), HasSubstr("Send Protocol: T=0"));
}

TEST_F(TerminalRig, PowerCycleReplugsTheDrive) {
  auto& drive = Insert(0);
  // The drive is unplugged first, so the first pass cannot find it and only the power cycle brings
  // it back.
  drive.Unplug();
  ASSERT_TRUE(WaitCard(0, false));
  // The off and on commands signal the emulated drive's process, which unplugs and replugs it.
  USBPowerControl = usbcontrol::NewUSBControl("kill -USR1 " + std::to_string(drive.pid()),
                                              "kill -USR2 " + std::to_string(drive.pid()));
  rig::LogCapture log(5);
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(versions_, ElementsAre(0x0321));
  EXPECT_THAT(log.Messages("debug"), Contains("re-executing transaction"));
  EXPECT_THAT(log.Messages("info"),
              Contains("usb power on: /bin/sh -c \"kill -USR2 " + std::to_string(drive.pid()) + "\""));
}

}  // namespace
}  // namespace varkoll::terminal
