/*
 * Implements the emulated drive. The constructor installs the rig's fiscal applet on a rig card
 * and selects it. Every later call goes through Command, which packs an instruction into an APDU,
 * hands it to the card, and then either checks the status word or returns it to the caller.
 * Register keeps the drive's 229-byte answer, and FullReceipt builds the type 1 file from that
 * answer. The file also supplies the P-256 test keys and the two-item sale that the tests share.
 */
#include "test_receipt_server/drive.h"

#include <gtest/gtest.h>

#include "codec/crypter/crypter0300/crypter.h"
#include "hex/hex.h"
#include "rig/national_key.h"
#include "rig/p256.h"

namespace varkoll::test_receipt_server::testing {

bytes::Bytes P256CardScalar() {
  return hex::Decode("846649531e5c8aa9da2248967f3f2ac393bf1f6f43dabc22241bb156e199a67b").value();
}

bytes::Bytes P256Public(bytes::View scalar) { return rig::p256::PublicKey(scalar); }

// Sets the card point from the fixed scalar, and the X coordinate expected from the base's server
// scalar and that point, so that server and drive agree under algorithms 1 and 2. Every other
// field of base is kept.
KeySet P256Keys(KeySet base) {
  base.P256CardPublic = rig::p256::PublicKey(P256CardScalar());
  base.P256ExpectedX = rig::p256::SharedX(base.P256ServerPrivate, base.P256CardPublic);
  return base;
}

Drive::Drive(int alg, const KeySet& keys, bytes::Bytes tid) : tid_(std::move(tid)) {
  rig::FiscalAppletOptions o;
  o.tid = tid_;
  o.key_alg = alg;
  // Only algorithm 0 uses the key set's own card scalar. Any other value takes the fixed P-256
  // scalar and derives the server point from the key set's server scalar.
  if (alg == 0) {
    o.card_key = keys.CardPrivate;
    o.server_public = keys.ServerPublic;
  } else {
    o.card_key = P256CardScalar();
    o.server_public = P256Public(keys.P256ServerPrivate);
  }
  applet_ = std::make_unique<rig::FiscalApplet>(o);
  rig::CardProfile profile;
  profile.atr = hex::Decode(rig::kATRPrimary).value();
  profile.cplc = hex::Decode(rig::kCPLC).value();
  card_ = std::make_unique<rig::FiscalCard>(profile);
  applet_->Install(*card_);
  // ISO 7816 SELECT by AID. The applet must answer 9000 before any later command can reach it.
  bytes::Bytes select = {0x00, 0xA4, 0x04, 0x00, uint8_t(rig::kPrimaryAID.size())};
  select.insert(select.end(), rig::kPrimaryAID.begin(), rig::kPrimaryAID.end());
  bytes::Bytes answer = card_->Process(select);
  EXPECT_EQ(hex::Encode(bytes::View(answer).last(2)), "9000");
}

std::string Drive::TIDText() const {
  // The first two bytes are kept as text and the rest is hex. For example, the default TID gives
  // UZ plus 000000001234.
  std::string text(tid_.begin(), tid_.begin() + 2);
  text += hex::Encode(bytes::View(tid_).subspan(2));
  return text;
}

bytes::Bytes Drive::Command(uint8_t ins, uint16_t p1p2, bytes::View data, uint16_t* sw) {
  // Builds a short APDU with class 0, P1 from the high byte of p1p2 and P2 from the low byte. Lc
  // and data are added only when there is data, and no Le is sent. For example, record index 2
  // gives P1 00 and P2 02.
  bytes::Bytes apdu = {0x00, ins, uint8_t(p1p2 >> 8), uint8_t(p1p2)};
  if (!data.empty()) {
    apdu.push_back(uint8_t(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
  }
  bytes::Bytes answer = card_->Process(apdu);
  // The status word is the last two bytes and is cut off before returning. Without sw, any word
  // other than 9000 fails the test; with sw, the caller judges it.
  uint16_t word = uint16_t(answer[answer.size() - 2] << 8 | answer.back());
  if (sw) {
    *sw = word;
  } else {
    EXPECT_EQ(word, 0x9000) << "instruction " << int(ins);
  }
  answer.resize(answer.size() - 2);
  return answer;
}

Registered Drive::Register(const r10::Receipt& r, bool sale) {
  Registered reg;
  reg.receipt = r;
  auto encoded = r10::EncodeReceipt(r);
  EXPECT_TRUE(encoded.has_value());
  reg.padded = r10::PaddEncodedReceipt(encoded->tlv);
  // The drive receives the hash of the padded TLV followed by the total block. Instruction 0x13 is
  // used for a sale and 0x14 for a refund.
  bytes::Bytes data = bytes::Concat(r10::CalcHash(reg.padded), encoded->totalBlock);
  reg.answer = Command(sale ? 0x13 : 0x14, 0, data);
  EXPECT_EQ(reg.answer.size(), 229u);
  // The 229 bytes split as a 191-byte header, a 32-byte body key at offset 191 and the 6-byte
  // fiscal sign at 223. The BCD sequence number sits at bytes 72 to 79.
  if (reg.answer.size() == 229) {
    reg.fiscalSign.assign(reg.answer.end() - 6, reg.answer.end());
    reg.seq = codec::bcd::BCD8([&] {
                std::array<uint8_t, 8> raw{};
                std::copy_n(reg.answer.begin() + 72, 8, raw.begin());
                return raw;
              }())
                  .ToLong();
  }
  return reg;
}

m5::File Drive::FullReceipt(const Registered& reg) const {
  m5::File f;
  f.Type = 1;
  f.Version = 10;
  f.Header.assign(reg.answer.begin(), reg.answer.begin() + 191);
  bytes::View bodyKey = bytes::View(reg.answer).subspan(191, 32);
  f.Body = codec::crypter::crypter0300::Encrypt(bodyKey, reg.padded).value();
  return f;
}

bytes::Bytes Drive::ReceiptRecord(uint16_t index) { return Command(0x12, index, {}); }
void Drive::OpenZReport(codec::bcd::Time t) { Command(0x09, 0, codec::bcd::PackTime(t)); }
void Drive::CloseZReport(codec::bcd::Time t) { Command(0x0F, 0, codec::bcd::PackTime(t)); }
bytes::Bytes Drive::ZReportRecord(uint16_t index) { return Command(0x03, index, {}); }

uint16_t Drive::AckReceipt(bytes::View ack) {
  // The status word is handed back instead of asserted, so a test can check refusals.
  uint16_t sw = 0;
  Command(0x1F, 0, ack, &sw);
  return sw;
}

uint16_t Drive::AckZReport(bytes::View ack) {
  uint16_t sw = 0;
  Command(0x0A, 0, ack, &sw);
  return sw;
}

r10::Receipt SaleReceipt(codec::bcd::Time t) {
  r10::Receipt r;
  r.ReceivedCash = 10000;
  r.ReceivedCard = 2000;
  r.Time = t;
  r.Items.push_back(r10::NewReceiptItem("Bread", "4780000000001", "", "06101001001000000", 1, "1234567", uint8_t{1},
                                        5000, 12, 536, 1000, 0, 0, std::nullopt));
  r.Items.push_back(
      r10::NewReceiptItem("Milk", "", "", "", 2, "", std::nullopt, 7000, 12, 750, 2000, 0, 0, std::nullopt));
  return r;
}

}  // namespace varkoll::test_receipt_server::testing
