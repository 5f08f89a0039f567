// The rig itself, through raw PC/SC: the emulated card appears in its reader, answers over
// the real stack, and unplugs and replugs on its signals.
#include "rig/rig.h"

#include <PCSC/winscard.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::rig {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class Rig : public DriveRig {};

struct Conn {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD proto = 0;
  LONG Open(const std::string& reader) {
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) return rv;
    return SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                        &proto);
  }
  std::string Send(const std::string& command) {
    auto c = *hex::Decode(command);
    BYTE buf[258];
    DWORD len = sizeof buf;
    const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    if (SCardTransmit(card, pci, c.data(), DWORD(c.size()), nullptr, buf, &len) != SCARD_S_SUCCESS)
      return "error";
    return hex::EncodeUpper(bytes::View(buf, len));
  }
  ~Conn() {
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
  DWORD atr_len = sizeof atr, state, proto, rlen = 0;
  ASSERT_EQ(SCardStatus(c.card, nullptr, &rlen, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
  EXPECT_EQ(hex::Encode(bytes::View(atr, atr_len)), kATRSam);
  EXPECT_EQ(c.Send("80CA9F7F00").substr(0, 6), "9F7F2A");
  EXPECT_THAT(drive.Commands(), ElementsAre("80CA9F7F00"));
  // pcscd -a logs the same exchange.
  EXPECT_THAT(pcscd().Exchanges(),
              ElementsAre("<< 80CA9F7F00", ">> 9F7F2A" + hex::EncodeUpper(*hex::Decode(kCPLC)) + "9000"));
}

TEST_F(Rig, EmptyReaderAndUnplugReplug) {
  Insert(0, {.atr = ""});
  auto& drive = Insert(1);
  EXPECT_TRUE(WaitCard(0, false));
  drive.Unplug();
  EXPECT_TRUE(WaitCard(1, false));
  drive.Replug();
  EXPECT_TRUE(WaitCard(1, true));
  EXPECT_THAT(drive.Trace(), Contains("unplugged"));
}

}  // namespace
}  // namespace varkoll::rig
