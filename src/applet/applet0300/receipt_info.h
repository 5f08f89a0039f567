// The records of one receipt (50 bytes) and one Z-report (87 bytes): a body of totals, then
// a plain header. The header parsers take the whole record but read only its header, so they
// also work while the body is still enciphered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "applet/applet0300/record.h"
#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/dump/dump.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::applet::applet0300 {

using codec::bcd::BCD8;

inline constexpr size_t kReceiptInfoSize = 50;
inline constexpr size_t kZReportInfoSize = 87;
// Where the header starts in each record.
inline constexpr size_t kReceiptInfoHeaderOffset = 19;
inline constexpr size_t kZReportInfoHeaderOffset = 40;

class ReceiptInfoHeader {
 public:
  const BCD8& Count() const { return count_; }
  const BCD8& Number() const { return number_; }
  const BCD8& ReceiptSeq() const { return receiptSeq_; }
  const codec::TerminalID& TerminalID() const { return terminalID_; }
  Time TransactionTime() const { return transactionTime_; }
  uint8_t Type() const { return typ_; }
  uint16_t Version() const { return version_; }

  std::string String() const;
  std::string Dump(const std::string& prefix) const { return dumpDesc_.Dump(prefix); }
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }

  // Reads the fields into a record not yet handed out (records are handed out const).
  errors::Error Parse(const RecordReader& r);

 private:
  friend tl::expected<std::shared_ptr<const ReceiptInfoHeader>, errors::Error> NewReceiptInfoHeader(
      bytes::View data);
  explicit ReceiptInfoHeader(bytes::View data) : dumpDesc_("RECEIPT_INFO_HEADER", data) {}

  codec::TerminalID terminalID_;
  uint16_t version_ = 0;
  uint8_t typ_ = 0;
  BCD8 number_, count_, receiptSeq_;
  Time transactionTime_;
  codec::dump::Description dumpDesc_;
};

class ReceiptInfo {
 public:
  virtual ~ReceiptInfo() = default;
  virtual BCD8 Count() const = 0;
  virtual BCD8 Number() const = 0;
  virtual BCD8 ReceiptSeq() const = 0;
  // Yes for a sale, no for a refund.
  virtual bool Sale() const = 0;
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual BCD8 TotalCard() const = 0;
  virtual BCD8 TotalCash() const = 0;
  virtual BCD8 TotalVAT() const = 0;
  virtual Time TransactionTime() const = 0;
  virtual uint8_t Type() const = 0;
  virtual uint16_t Version() const = 0;

  virtual std::string String() const = 0;
  // The header's dump, then the body's.
  virtual std::string Dump(const std::string& prefix) const = 0;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }
};

class ZReportInfoHeader {
 public:
  const OptionalTime& CloseTime() const { return closeTime_; }
  // The eight close-time bytes as received, in lower-case hexadecimal, readable or not.
  std::string CloseTimeRaw() const;
  const BCD8& Count() const { return count_; }
  const BCD8& FirstReceiptSeq() const { return firstReceiptSeq_; }
  const BCD8& LastReceiptSeq() const { return lastReceiptSeq_; }
  const BCD8& Number() const { return number_; }
  const OptionalTime& OpenTime() const { return openTime_; }
  const codec::TerminalID& TerminalID() const { return terminalID_; }
  uint8_t Type() const { return typ_; }
  uint16_t Version() const { return version_; }

  std::string String() const;
  std::string Dump(const std::string& prefix) const { return dumpDesc_.Dump(prefix); }
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }

  // Reads the fields into a record not yet handed out (records are handed out const).
  errors::Error Parse(const RecordReader& r);

 private:
  friend tl::expected<std::shared_ptr<const ZReportInfoHeader>, errors::Error> NewZReportInfoHeader(
      bytes::View data);
  explicit ZReportInfoHeader(bytes::View data) : dumpDesc_("ZREPORT_INFO_HEADER", data) {}

  codec::TerminalID terminalID_;
  uint16_t version_ = 0;
  uint8_t typ_ = 0;
  BCD8 number_, count_;
  std::array<uint8_t, 8> closeTimeRaw_{};
  OptionalTime closeTime_;
  BCD8 lastReceiptSeq_, firstReceiptSeq_;
  OptionalTime openTime_;
  codec::dump::Description dumpDesc_;
};

class ZReportInfo {
 public:
  virtual ~ZReportInfo() = default;
  virtual OptionalTime CloseTime() const = 0;
  virtual BCD8 Count() const = 0;
  virtual BCD8 FirstReceiptSeq() const = 0;
  virtual BCD8 LastReceiptSeq() const = 0;
  virtual BCD8 Number() const = 0;
  virtual OptionalTime OpenTime() const = 0;
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual BCD8 TotalRefundCard() const = 0;
  virtual BCD8 TotalRefundCash() const = 0;
  virtual BCD8 TotalRefundCount() const = 0;
  virtual BCD8 TotalRefundVAT() const = 0;
  virtual BCD8 TotalSaleCard() const = 0;
  virtual BCD8 TotalSaleCash() const = 0;
  virtual BCD8 TotalSaleCount() const = 0;
  virtual BCD8 TotalSaleVAT() const = 0;
  virtual uint8_t Type() const = 0;
  virtual uint16_t Version() const = 0;

  virtual std::string String() const = 0;
  virtual std::string Dump(const std::string& prefix) const = 0;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }
};

// Each takes the whole record. A wrong size, version, type or sale byte fails on
// ErrBadAppletData; a field codec's error is passed on unchanged.
tl::expected<std::shared_ptr<const ReceiptInfoHeader>, errors::Error> NewReceiptInfoHeader(bytes::View data);
tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> NewReceiptInfo(bytes::View data);
// An unreadable close time is no error: it is absent and a warning is logged.
tl::expected<std::shared_ptr<const ZReportInfoHeader>, errors::Error> NewZReportInfoHeader(bytes::View data);
tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> NewZReportInfo(bytes::View data);

}  // namespace varkoll::applet::applet0300
