// An emulated fiscal drive in this process (the rig's card and applet, which share no code
// with the server), driven by its commands: it registers receipts, keeps their signed
// records, closes Z-reports and checks the server's acknowledgements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/message/message5/message5.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "rig/fiscal_applet.h"
#include "rig/fiscal_card.h"
#include "test_receipt_server/keys.h"

namespace varkoll::test_receipt_server::testing {

namespace m5 = codec::message::message5;
namespace r10 = codec::receipt::receipt10;

// A P-256 card scalar for the tests of key algorithms 1 and 2.
bytes::Bytes P256CardScalar();
// The key set whose P-256 card point and expected X belong to P256CardScalar().
KeySet P256Keys(KeySet base = DefaultKeySet());
// The server's P-256 point for a scalar.
bytes::Bytes P256Public(bytes::View scalar);

struct Registered {
  bytes::Bytes answer;      // the drive's 229 bytes
  bytes::Bytes padded;      // the receipt TLV with its padding
  r10::Receipt receipt;
  uint64_t seq = 0;
  bytes::Bytes fiscalSign;  // 6
};

class Drive {
 public:
  // alg 0 uses the key set's card scalar and server point; 1 and 2 the P-256 test card and
  // the point of the key set's server scalar.
  Drive(int alg, const KeySet& keys, bytes::Bytes tid = {'U', 'Z', 0x00, 0x00, 0x00, 0x00, 0x12, 0x34});
  const bytes::Bytes& TID() const { return tid_; }
  std::string TIDText() const;

  // Registers the receipt (sale or refund) and keeps its TLV.
  Registered Register(const r10::Receipt& r, bool sale);
  // The full-receipt file of a registration (type 1, version 10): the answer's first 191
  // bytes and the body enciphered under its body key.
  m5::File FullReceipt(const Registered& reg) const;
  // The signed record of the unacknowledged receipt at index (from 1).
  bytes::Bytes ReceiptRecord(uint16_t index);
  void OpenZReport(codec::bcd::Time t);
  void CloseZReport(codec::bcd::Time t);
  // The signed record of the closed Z-report at index (from 1).
  bytes::Bytes ZReportRecord(uint16_t index);
  // The status word of the drive's answer to the acknowledgement.
  uint16_t AckReceipt(bytes::View ack);
  uint16_t AckZReport(bytes::View ack);
  size_t ReceiptCount() const { return applet_->ReceiptCount(); }

 private:
  bytes::Bytes Command(uint8_t ins, uint16_t p1p2, bytes::View data, uint16_t* sw = nullptr);
  bytes::Bytes tid_;
  std::unique_ptr<rig::FiscalApplet> applet_;
  std::unique_ptr<rig::FiscalCard> card_;
};

// A valid sale of two items at time t.
r10::Receipt SaleReceipt(codec::bcd::Time t);

}  // namespace varkoll::test_receipt_server::testing
