// The fiscal applet of protocol 0x03xx on the emulated drive, written from the command and
// record tables alone (it shares no code with the host side): receipt counter and sequence
// numbers, the unacknowledged receipts, the drive information records and the receipt
// registration in one step and in three (23/24, then 25, then reads of 15).
//
// Not yet emulated: Z-reports beyond their count, acknowledgements, time setting, the card
// key pairs and the drive's signature (the 64 signature bytes of a record are zero).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "rig/fiscal_card.h"

namespace varkoll::rig {

struct FiscalAppletOptions {
  // Terminal id bytes: two letters and six packed-decimal bytes.
  bytes::Bytes tid = {'U', 'Z', 0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
  // The AES key the drive shares with the fiscal server (its first 16 bytes are used).
  bytes::Bytes shared_key = bytes::Bytes(16, 0x5A);
  // A status word that replaces every answer to an instruction.
  std::map<uint8_t, uint16_t> sw_override;
};

class FiscalApplet {
 public:
  explicit FiscalApplet(FiscalAppletOptions o) : o_(std::move(o)) {}
  // Adds the applet's instructions to the card; the applet must outlive it.
  void Install(FiscalCard& card);

  size_t ReceiptCount() const { return receipts_.size(); }
  const bytes::Bytes& LastAnswer() const { return last_answer_; }

 private:
  bytes::Bytes answer(uint8_t ins, const Apdu& a, uint16_t version);
  bytes::Bytes registerReceipt(bool sale, bytes::View data, uint16_t version);
  bytes::Bytes info(uint16_t version) const;
  bytes::Bytes fiscalMemory() const;

  FiscalAppletOptions o_;
  uint64_t seq_ = 0;
  uint16_t number_ = 0;                                   // receipt number of the last registration
  std::vector<bytes::Bytes> receipts_;                    // 50-byte records of the unacknowledged receipts
  bytes::Bytes last_answer_;                              // kept across resets
  std::optional<std::pair<bool, bytes::Bytes>> pending_;  // sale?, digest and total block
  // Accumulated totals: sale cash, refund cash, sale card, refund card, sale VAT, refund VAT.
  std::array<uint64_t, 6> totals_{};
};

}  // namespace varkoll::rig
