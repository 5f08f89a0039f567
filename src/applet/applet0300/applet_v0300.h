// Package applet0300: the host side of the fiscal applet's protocol 0x03xx, one operation per
// instruction, each one command and its answer (the registrations take several). Made over
// the card of one terminal pass, after the terminal has selected the applet; it keeps no
// state between commands and retries nothing.
//
//   auto applet = applet0300::NewApplet(card);
//   auto info = applet->GetInfo();                       // Info of the drive
//   auto answer = applet->RegisterSaleReceipt(digest, totalBlock);
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <tl/expected.hpp>
#include <utility>

#include "applet/applet.h"
#include "applet/applet0300/info.h"
#include "applet/applet0300/receipt_info.h"
#include "bytes/bytes.h"
#include "errors/errors.h"
#include "smartcard/smartcard.h"

namespace varkoll::applet::applet0300 {

// The drive's answer to a registration, split from its end: the receipt information, the
// 32-byte receipt body key (in clear: never log it) and the 6-byte fiscal sign.
struct RegisterAnswer {
  bytes::Bytes receiptInfo;
  bytes::Bytes key;
  bytes::Bytes fiscalSign;
};

inline constexpr size_t kBodyKeySize = 32;
inline constexpr size_t kFiscalSignSize = 6;
// The least answer that splits.
inline constexpr size_t kRegisterAnswerMinSize = kBodyKeySize + kFiscalSignSize;

// A three-step registration: the answer, and the exchange in which it stopped (1, 2 or 3;
// 3 also on success).
struct ThreeStepResult {
  tl::expected<RegisterAnswer, errors::Error> answer;
  int step = 0;
};

struct ZReportsStats {
  uint16_t total = 0;           // closed Z-reports
  uint16_t unacknowledged = 0;  // closed and not acknowledged
  // The numbers of the last unacknowledged ones; zeros are no Z-report.
  std::array<uint16_t, 16> numbers{};
};

class Applet : public applet::Applet {
 public:
  virtual errors::Error AckReceipt(bytes::View ack) = 0;
  virtual errors::Error AckZReport(bytes::View ack) = 0;
  virtual errors::Error CloseZReport(Time t) = 0;
  // The clock fields as given, with no zone conversion: a time that the local zone skips
  // (a daylight-saving gap) still reaches the drive with exactly its digits.
  virtual errors::Error CloseZReport(const std::tm& fields) = 0;
  virtual errors::Error Configure(bytes::View config, uint8_t type) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> DumpReceipt(uint16_t index) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> DumpReceiptIndex(uint16_t offset) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> DumpZReport(uint16_t index) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> DumpZReportIndex(uint16_t offset) = 0;
  virtual tl::expected<std::shared_ptr<const FiscalMemoryInfo>, errors::Error> GetFiscalMemoryInfo() = 0;
  virtual tl::expected<std::shared_ptr<const Info>, errors::Error> GetInfo() = 0;
  // The drive's last registration answer, read again (the status word 9008 when none).
  virtual tl::expected<RegisterAnswer, errors::Error> GetLastRegisteredReceipt() = 0;
  // The signed 159-byte record of a receipt; index 1 is the first unacknowledged one.
  virtual tl::expected<bytes::Bytes, errors::Error> GetReceipt(uint16_t index) = 0;
  // The number of receipts the drive holds unacknowledged.
  virtual tl::expected<uint16_t, errors::Error> GetReceiptCount() = 0;
  virtual tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> GetReceiptInfo(uint16_t index) = 0;
  // The signed 159-byte record of a Z-report.
  virtual tl::expected<bytes::Bytes, errors::Error> GetZReport(uint16_t index) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> GetZReportByNumber(uint16_t number) = 0;
  virtual tl::expected<uint16_t, errors::Error> GetZReportCount() = 0;
  virtual tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> GetZReportInfo(uint16_t index) = 0;
  virtual tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> GetZReportInfoByNumber(
      uint16_t number) = 0;
  virtual tl::expected<ZReportsStats, errors::Error> GetZReportsStats() = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> Initialize(bytes::View message) = 0;
  virtual tl::expected<bytes::Bytes, errors::Error> Lock(bytes::View challenge) = 0;
  virtual errors::Error OpenZReport(Time t) = 0;
  virtual errors::Error OpenZReport(const std::tm& fields) = 0;
  virtual tl::expected<RegisterAnswer, errors::Error> RegisterRefundReceipt(bytes::View digest,
                                                                            bytes::View totalBlock) = 0;
  virtual ThreeStepResult RegisterRefundReceipt3Step(bytes::View digest, bytes::View totalBlock) = 0;
  virtual tl::expected<RegisterAnswer, errors::Error> RegisterRefundReceipt3StepRecover() = 0;
  virtual tl::expected<RegisterAnswer, errors::Error> RegisterSaleReceipt(bytes::View digest,
                                                                          bytes::View totalBlock) = 0;
  virtual ThreeStepResult RegisterSaleReceipt3Step(bytes::View digest, bytes::View totalBlock) = 0;
  // Steps 2 and 3 of a three-step registration, after a failure in step 2; for refunds too.
  virtual tl::expected<RegisterAnswer, errors::Error> RegisterSaleReceipt3StepRecover() = 0;
  // The time of the first unacknowledged receipt after the rescan; absent when the drive
  // gives none. Never fails on the answer's contents.
  virtual tl::expected<OptionalTime, errors::Error> RescanReceipts() = 0;
};

class AppletImpl final : public Applet {
 public:
  explicit AppletImpl(smartcard::Card& card) : card_(card) {}

  errors::Error AckReceipt(bytes::View ack) override;
  errors::Error AckZReport(bytes::View ack) override;
  errors::Error CloseZReport(Time t) override;
  errors::Error CloseZReport(const std::tm& fields) override;
  errors::Error Configure(bytes::View config, uint8_t type) override;
  tl::expected<bytes::Bytes, errors::Error> DumpReceipt(uint16_t index) override;
  tl::expected<bytes::Bytes, errors::Error> DumpReceiptIndex(uint16_t offset) override;
  tl::expected<bytes::Bytes, errors::Error> DumpZReport(uint16_t index) override;
  tl::expected<bytes::Bytes, errors::Error> DumpZReportIndex(uint16_t offset) override;
  tl::expected<std::shared_ptr<const FiscalMemoryInfo>, errors::Error> GetFiscalMemoryInfo() override;
  tl::expected<std::shared_ptr<const Info>, errors::Error> GetInfo() override;
  tl::expected<RegisterAnswer, errors::Error> GetLastRegisteredReceipt() override;
  tl::expected<bytes::Bytes, errors::Error> GetReceipt(uint16_t index) override;
  tl::expected<uint16_t, errors::Error> GetReceiptCount() override;
  tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> GetReceiptInfo(uint16_t index) override;
  // The same query as the applet base's, without a context message of its own.
  tl::expected<uint16_t, errors::Error> GetVersion() override;
  tl::expected<bytes::Bytes, errors::Error> GetZReport(uint16_t index) override;
  tl::expected<bytes::Bytes, errors::Error> GetZReportByNumber(uint16_t number) override;
  tl::expected<uint16_t, errors::Error> GetZReportCount() override;
  tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> GetZReportInfo(uint16_t index) override;
  tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> GetZReportInfoByNumber(
      uint16_t number) override;
  tl::expected<ZReportsStats, errors::Error> GetZReportsStats() override;
  tl::expected<bytes::Bytes, errors::Error> Initialize(bytes::View message) override;
  tl::expected<bytes::Bytes, errors::Error> Lock(bytes::View challenge) override;
  errors::Error OpenZReport(Time t) override;
  errors::Error OpenZReport(const std::tm& fields) override;
  tl::expected<RegisterAnswer, errors::Error> RegisterRefundReceipt(bytes::View digest,
                                                                    bytes::View totalBlock) override;
  ThreeStepResult RegisterRefundReceipt3Step(bytes::View digest, bytes::View totalBlock) override;
  tl::expected<RegisterAnswer, errors::Error> RegisterRefundReceipt3StepRecover() override;
  tl::expected<RegisterAnswer, errors::Error> RegisterSaleReceipt(bytes::View digest,
                                                                  bytes::View totalBlock) override;
  ThreeStepResult RegisterSaleReceipt3Step(bytes::View digest, bytes::View totalBlock) override;
  tl::expected<RegisterAnswer, errors::Error> RegisterSaleReceipt3StepRecover() override;
  tl::expected<OptionalTime, errors::Error> RescanReceipts() override;

  // Straight through to the card.
  smartcard::ATR ATR() { return card_.ATR(); }
  errors::Error Disconnect() { return card_.Disconnect(); }
  tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View command) { return card_.Transmit(command); }
  tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitAPDU(const smartcard::CommandAPDU& command) {
    return card_.TransmitAPDU(command);
  }

 private:
  // Which data bytes of an answer of n data bytes hold body key bytes: [first, second).
  using KeyWindow = std::function<std::pair<size_t, size_t>(size_t n)>;
  // One exchange by the common pattern: the answer data on 9000. The trace shows the key
  // window's bytes as 00.
  tl::expected<bytes::Bytes, errors::Error> exchange(const smartcard::CommandAPDU& command,
                                                     const KeyWindow& keyWindow);
  tl::expected<bytes::Bytes, errors::Error> command(uint8_t ins, uint16_t p1p2, bytes::View data = {});
  tl::expected<uint16_t, errors::Error> count(uint8_t ins);
  tl::expected<RegisterAnswer, errors::Error> registerOneStep(uint8_t ins, bool sale, bytes::View digest,
                                                              bytes::View totalBlock);
  ThreeStepResult registerThreeStep(uint8_t ins, bool sale, bytes::View digest, bytes::View totalBlock);
  tl::expected<RegisterAnswer, errors::Error> recover(bool sale);
  // Steps 2 and 3: commit, then the two reads; the joined data of the reads. step is the
  // step reached.
  tl::expected<bytes::Bytes, errors::Error> commitAndRead(int& step);

  smartcard::Card& card_;
};

std::unique_ptr<AppletImpl> NewApplet(smartcard::Card& card);

}  // namespace varkoll::applet::applet0300
