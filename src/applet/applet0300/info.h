// The two status records of the drive: the drive information (52 bytes) and the totals of
// its fiscal memory (80 bytes).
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

class Info {
 public:
  virtual ~Info() = default;
  virtual BCD8 AvailableDeselectMemory() const = 0;
  virtual BCD8 AvailablePersistentMemory() const = 0;
  virtual BCD8 AvailableResetMemory() const = 0;
  virtual BCD8 CurrentReceiptSeq() const = 0;
  virtual Time CurrentTime() const = 0;
  virtual OptionalTime FirstReceiptTime() const = 0;
  virtual BCD8 ReceiptCount() const = 0;
  virtual BCD8 ReceiptMaxCount() const = 0;
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual uint8_t Type() const = 0;
  virtual uint16_t Version() const = 0;
  virtual BCD8 ZReportCount() const = 0;
  virtual BCD8 ZReportMaxCount() const = 0;

  // The labelled lines the log shows.
  virtual std::string String() const = 0;
  // The field-by-field hexadecimal dump, each line after prefix.
  virtual std::string Dump(const std::string& prefix) const = 0;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }
};

class FiscalMemoryInfo {
 public:
  virtual ~FiscalMemoryInfo() = default;
  virtual BCD8 AccumulatedRefundCard() const = 0;
  virtual BCD8 AccumulatedRefundCash() const = 0;
  virtual BCD8 AccumulatedRefundVAT() const = 0;
  virtual BCD8 AccumulatedSaleCard() const = 0;
  virtual BCD8 AccumulatedSaleCash() const = 0;
  virtual BCD8 AccumulatedSaleVAT() const = 0;
  virtual BCD8 CurrentReceiptSeq() const = 0;
  virtual Time CurrentTime() const = 0;
  virtual OptionalTime FirstReceiptTime() const = 0;
  virtual const codec::TerminalID& TerminalID() const = 0;

  virtual std::string String() const = 0;
  virtual std::string Dump(const std::string& prefix) const = 0;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }
};

inline constexpr size_t kInfoSize = 52;
inline constexpr size_t kFiscalMemoryInfoSize = 80;
// The only drive information type of this command set.
inline constexpr uint8_t kInfoType = 4;

// A record of exactly 52 bytes; a wrong size, version or type fails on ErrBadAppletData,
// a field codec's error is passed on unchanged.
tl::expected<std::shared_ptr<const Info>, errors::Error> NewInfo(bytes::View data);
// A record of exactly 80 bytes, with the same rules.
tl::expected<std::shared_ptr<const FiscalMemoryInfo>, errors::Error> NewFiscalMemoryInfo(bytes::View data);

}  // namespace varkoll::applet::applet0300
