// The rig itself, through raw PC/SC: the emulated card appears in its reader, answers over
// the real stack, and unplugs and replugs on its signals.
#include "rig/rig.h"

#include <PCSC/winscard.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "hex/hex.h"

namespace varkoll::rig {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// An empty subclass, so these tests get their own fixture name.
class Rig : public DriveRig {};

// Holds one PC/SC context and card handle, both released in the destructor. Open returns the first
// failing PC/SC code, or the result of connecting.
struct Conn {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD proto = 0;
  LONG Open(const std::string& reader) {
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) return rv;
    // The reader is shared and either T=0 or T=1 is accepted; proto receives the protocol pcscd
    // chose, and Send uses it to pick its header.
    return SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                        &proto);
  }
  std::string Send(const std::string& command) {
    // The command must be valid hex, because the decoded value is dereferenced without a check.
    auto c = *hex::Decode(command);
    // 258 bytes holds 256 data bytes plus the two status bytes.
    BYTE buf[258];
    DWORD len = sizeof buf;
    const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    if (SCardTransmit(card, pci, c.data(), DWORD(c.size()), nullptr, buf, &len) != SCARD_S_SUCCESS)
      return "error";
    // Returns upper-case hex so that answers compare directly with the upper-case constants.
    return hex::EncodeUpper(bytes::View(buf, len));
  }
  ~Conn() {
    // Resetting on disconnect means the next connection starts with no applet selected.
    if (card) SCardDisconnect(card, SCARD_RESET_CARD);
    if (ctx) SCardReleaseContext(ctx);
  }
};

TEST_F(Rig, EmulatedDriveAnswersThroughPcscd) {
  auto& drive = Insert(1, {.atr = kATRSam});
  Conn c;
  ASSERT_EQ(c.Open(ReaderName(1)), SCARD_S_SUCCESS);
  EXPECT_EQ(c.proto, DWORD(SCARD_PROTOCOL_T1));
  BYTE atr[MAX_ATR_SIZE];
  // rlen of 0 with a null name buffer asks for no reader name, only state, protocol and ATR.
  DWORD atr_len = sizeof atr, state, proto, rlen = 0;
  ASSERT_EQ(SCardStatus(c.card, nullptr, &rlen, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
  EXPECT_EQ(hex::Encode(bytes::View(atr, atr_len)), kATRSam);
  // Only the start of the answer, tag 9F7F and its length byte, is compared here; the log check
  // below covers the full answer.
  EXPECT_EQ(c.Send("80CA9F7F00").substr(0, 6), "9F7F2A");
  EXPECT_THAT(drive.Commands(), ElementsAre("80CA9F7F00"));
  // pcscd -a logs the same exchange.
  EXPECT_THAT(pcscd().Exchanges(),
              ElementsAre("<< 80CA9F7F00", ">> 9F7F2A" + hex::EncodeUpper(*hex::Decode(kCPLC)) + "9000"));
}

TEST_F(Rig, EmptyReaderAndUnplugReplug) {
  // Slot 0 gets a reader without a card and slot 1 gets the default card, so both readers are in
  // use at once.
  Insert(0, {.atr = ""});
  auto& drive = Insert(1);
  EXPECT_TRUE(WaitCard(0, false));
  drive.Unplug();
  EXPECT_TRUE(WaitCard(1, false));
  drive.Replug();
  EXPECT_TRUE(WaitCard(1, true));
  EXPECT_THAT(drive.Trace(), Contains("unplugged"));
}

// The fiscal applet selected on a fresh connection.
std::string SelectApplet(Conn& c) {
  // Lc is fixed at 0E, so this select is well formed only while kPrimaryAID holds 14 bytes.
  return c.Send("00A404000E" + hex::EncodeUpper(bytes::View(reinterpret_cast<const uint8_t*>(kPrimaryAID.data()),
                                                            kPrimaryAID.size())));
}

TEST_F(Rig, EmulatorOptionsForFaultsAndTerminals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> commands;  // sent in order after the applet is selected
    std::vector<std::string> answers;   // expected, in order (a prefix "~" matches the tail only)
  };
  const std::vector<Case> cases = {
      {"status word for the first two commands only",
       {"--sw", "10:6A80:2"},
       {"0010000000", "0010000000", "0010000000", "0011000100"},
       {"6A80", "6A80", "00009000", "9008"}},
      {"status word for every command",
       {"--sw", "10:6A80"},
       {"0010000000", "0010000000", "0010000000"},
       {"6A80", "6A80", "6A80"}},
      {"terminal id in the drive information",
       {"--terminal-id", "555A000000009876"},
       {"0082000000"},
       {"~555A0000000098769000"}},
  };
  // Each case needs a fresh emulator in slot 0. The inner scope closes the connection before Stop,
  // and waiting for the empty reader lets the next Insert into slot 0 find it free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorOptions o;
    o.extra_args = {"--fiscal-applet"};
    o.extra_args.insert(o.extra_args.end(), c.args.begin(), c.args.end());
    auto& drive = Insert(0, o);
    {
      Conn conn;
      ASSERT_EQ(conn.Open(ReaderName(0)), SCARD_S_SUCCESS);
      ASSERT_EQ(SelectApplet(conn), "9000");
      for (size_t i = 0; i < c.commands.size(); ++i) {
        const std::string got = conn.Send(c.commands[i]);
        const std::string& want = c.answers[i];
        // A leading "~" means a suffix match. For example, "~555A0000000098769000" passes when the
        // answer ends in those 20 hex digits, whatever comes before them.
        if (want[0] == '~') {
          EXPECT_TRUE(got.size() >= want.size() - 1 && got.compare(got.size() - (want.size() - 1), std::string::npos,
                                                                   want.substr(1)) == 0)
              << got;
        } else {
          EXPECT_EQ(got, want) << c.commands[i];
        }
      }
    }
    drive.Stop();
    ASSERT_TRUE(WaitCard(0, false));
  }
}

TEST_F(Rig, HeldCommandWaitsForRelease) {
  // Per this test's checks, the emulator holds only the second 0010000000: the first and third are
  // answered at once.
  auto& drive = Insert(0, {.extra_args = {"--fiscal-applet", "--hold", "10:2"}});
  Conn conn;
  ASSERT_EQ(conn.Open(ReaderName(0)), SCARD_S_SUCCESS);
  ASSERT_EQ(SelectApplet(conn), "9000");
  EXPECT_EQ(conn.Send("0010000000"), "00009000");  // the first passes
  // The held Send runs on another thread so that this one can watch the trace; conn is used here
  // again only after held.get().
  auto held = std::async(std::launch::async, [&] { return conn.Send("0010000000"); });
  ASSERT_TRUE(drive.WaitTrace("held"));
  // 300 ms without an answer shows the command is really held, not just slow.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(drive.Trace().back(), "held");  // no answer went out
  drive.Release();
  EXPECT_EQ(held.get(), "00009000");
  EXPECT_EQ(conn.Send("0010000000"), "00009000");  // only the second was held
  EXPECT_THAT(drive.Trace(), Contains("released"));
}

}  // namespace
}  // namespace varkoll::rig
