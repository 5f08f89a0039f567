// The fiscal applet of protocol 0x03xx on the emulated drive, written from the command and
// record tables alone (it shares no code with the host side): receipt counter and sequence
// numbers, the unacknowledged receipts, the drive information records and the receipt
// registration in one step and in three (23/24, then 25, then reads of 15).
//
// With a card key of algorithm 0 (the national test curve: shared key X then Y, signature s
// then r), 1 (P-256, SHA-256) or 2 (P-256, SHA-1; signatures r then s) the drive derives the
// key it shares with the server from the server's public key and signs its records; without
// one the shared key is given and the signature bytes are zero.
//
// Z-reports: open (09) and close (0F) with their times, the totals of the receipts registered
// while one is open, the records by index and by number (02/05, 03/06) and the stats (04).
// The open one answers by the index and number after the last closed one, with a close time
// of zeros.
//
// Acknowledgements (1F receipts, 0A Z-reports): 48 bytes, AES-128 of the terminal id and the
// number (the receipt's sequence number, the Z-report's number; reversed for Z-reports from
// version 0x0321 on), then SHA-256 of the shared key and that block, checked for length,
// digest and terminal id as a drive does.
//
// The dumps (0C 0D 1C 1D) answer their instruction and argument twice; initialisation (80)
// and lock (8F) their message reversed; configuration (81) accepts any data.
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
  // The AES key the drive shares with the fiscal server when it has no card key (its first
  // 16 bytes are used).
  bytes::Bytes shared_key = bytes::Bytes(16, 0x5A);
  int key_alg = -1;            // 0, 1 or 2 with the two keys below
  bytes::Bytes card_key;       // the card's scalar, 32 bytes
  bytes::Bytes server_public;  // the server's point, X then Y

  // A status word that replaces every answer to an instruction; with a count in sw_count only
  // the first that many answers, after which the instruction is served as usual.
  std::map<uint8_t, uint16_t> sw_override;
  std::map<uint8_t, int> sw_count;
};

class FiscalApplet {
 public:
  explicit FiscalApplet(FiscalAppletOptions o);
  // Adds the applet's instructions to the card; the applet must outlive it.
  void Install(FiscalCard& card);

  size_t ReceiptCount() const { return receipts_.size(); }
  const bytes::Bytes& LastAnswer() const { return last_answer_; }

 private:
  bytes::Bytes answer(uint8_t ins, const Apdu& a, uint16_t version);
  bytes::Bytes registerReceipt(bool sale, bytes::View data, uint16_t version);
  bytes::Bytes info(uint16_t version) const;
  bytes::Bytes fiscalMemory() const;
  bytes::Bytes openZReport(bytes::View time);
  bytes::Bytes closeZReport(bytes::View time, uint16_t version);
  // The records of Z-report number and index, one past the closed ones, that the open one has.
  struct ZRecord {
    uint16_t number;
    bytes::Bytes info;     // 87 bytes
    bytes::Bytes signed_;  // 159 bytes
  };
  ZRecord zreportRecord(bytes::View closeTime, uint16_t version) const;
  bytes::Bytes zreportAnswer(const Apdu& a, bool signedRecord, bool byNumber, uint16_t version) const;
  bytes::Bytes acknowledge(bytes::View ack, bool zreport, uint16_t version);

  FiscalAppletOptions o_;
  uint64_t seq_ = 0;
  uint16_t number_ = 0;  // receipt number of the last registration
  bytes::Bytes sign(bytes::View message) const;

  std::vector<bytes::Bytes> receipts_;                    // 50-byte records of the unacknowledged receipts
  std::vector<bytes::Bytes> signed_;                      // their signed 159-byte records
  bytes::Bytes k_;                                        // the key shared with the server
  bytes::Bytes k16_;                                      // its first 16 bytes, the AES key
  bytes::Bytes last_answer_;                              // kept across resets
  std::optional<std::pair<bool, bytes::Bytes>> pending_;  // sale?, digest and total block
  // Accumulated totals: sale cash, refund cash, sale card, refund card, sale VAT, refund VAT.
  std::array<uint64_t, 6> totals_{};

  // The Z-report open now: its open time, the first receipt sequence number, sale and refund
  // counts and totals (count, cash, card, VAT for sales, then for refunds).
  struct OpenZ {
    bytes::Bytes time;
    uint64_t first_seq = 0;
    std::array<uint64_t, 8> totals{};
  };
  std::optional<OpenZ> open_z_;
  struct ClosedZ {
    uint16_t number;
    bytes::Bytes info;     // 87 bytes
    bytes::Bytes signed_;  // 159 bytes
    bool acknowledged = false;
  };
  std::vector<ClosedZ> zreports_;
};

}  // namespace varkoll::rig
