/*
 * Parses the Z-report information record (protocol 0x03xx) into a header and its eight totals.
 * NewZReportInfoHeader checks the record's size and reads the header fields, which follow the
 * 40-byte body. NewZReportInfo parses that header first, then reads the body totals from the same
 * bytes into a ZReportInfoImpl that shares the header. Both parts read fields from the highest
 * offset down, add each one to a dump description as they go, and stop at the first failure. Text
 * and dump output give the header first, then the body.
 */
#include "applet/applet.h"
#include "applet/applet0300/receipt_info.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "logger/logger.h"

namespace varkoll::applet::applet0300 {

namespace {

// Offsets of the Z-report information record: body, then header.
constexpr size_t kSaleCount = 0, kSaleCash = 2, kSaleCard = 8, kSaleVAT = 14;
constexpr size_t kRefundCount = 20, kRefundCash = 22, kRefundCard = 28, kRefundVAT = 34;
constexpr size_t kOpenTime = 40, kFirstSeq = 48, kLastSeq = 56, kCloseTime = 64, kCount = 72, kNumber = 74,
                 kType = 76, kVersion = 77, kTID = 79;
constexpr size_t kAmountLen = 6, kCounterLen = 2, kSeqLen = 8, kTimeLen = 8;
// The header begins where the 40-byte body ends, and the terminal ID ends the record, so the one
// size check in NewZReportInfoHeader also covers every body offset.
static_assert(kOpenTime == kZReportInfoHeaderOffset && kTID + codec::TerminalID::kSize == kZReportInfoSize);

// The only type accepted; Parse rejects any other byte at kType.
constexpr uint8_t kZReportType = 3;

std::string Line(std::string_view label, const std::string& value) {
  // Pads the label to 20 columns, left-aligned: "Type" gives "Type", 16 blanks, then ":3\n".
  return fmt::Sprintf("%-20s:%v\n", label, value);
}

// The body's totals, in the order they are read (from the end of the body).
enum Total {
  // Each enumerator is both the index into totals_ and the index of its entry in kTotalFields, so
  // the two lists must keep the same order.
  kTotalRefundVAT,
  kTotalRefundCard,
  kTotalRefundCash,
  kTotalRefundCount,
  kTotalSaleVAT,
  kTotalSaleCard,
  kTotalSaleCash,
  kTotalSaleCount,
  kTotals
};
// One body total: where it lies, how many bytes it has, and its key in the dump and the text form.
struct TotalField {
  size_t offset, length;
  const char* key;
};
constexpr TotalField kTotalFields[kTotals] = {
    {kRefundVAT, kAmountLen, "TotalRefundVAT"},   {kRefundCard, kAmountLen, "TotalRefundCard"},
    {kRefundCash, kAmountLen, "TotalRefundCash"}, {kRefundCount, kCounterLen, "TotalRefundCount"},
    {kSaleVAT, kAmountLen, "TotalSaleVAT"},       {kSaleCard, kAmountLen, "TotalSaleCard"},
    {kSaleCash, kAmountLen, "TotalSaleCash"},     {kSaleCount, kCounterLen, "TotalSaleCount"},
};

class ZReportInfoImpl final : public ZReportInfo {
 public:
  // The body's dump covers all of data under its own name; header and totals are kept in separate
  // descriptions.
  ZReportInfoImpl(bytes::View data, std::shared_ptr<const ZReportInfoHeader> header)
      : header_(std::move(header)), dumpDesc_("ZREPORT_INFO_BODY", data) {}

  // Header fields come from the shared header object; the totals come from totals_, filled by
  // Parse.
  OptionalTime CloseTime() const override { return header_->CloseTime(); }
  BCD8 Count() const override { return header_->Count(); }
  BCD8 FirstReceiptSeq() const override { return header_->FirstReceiptSeq(); }
  BCD8 LastReceiptSeq() const override { return header_->LastReceiptSeq(); }
  BCD8 Number() const override { return header_->Number(); }
  OptionalTime OpenTime() const override { return header_->OpenTime(); }
  const codec::TerminalID& TerminalID() const override { return header_->TerminalID(); }
  BCD8 TotalRefundCard() const override { return totals_[kTotalRefundCard]; }
  BCD8 TotalRefundCash() const override { return totals_[kTotalRefundCash]; }
  BCD8 TotalRefundCount() const override { return totals_[kTotalRefundCount]; }
  BCD8 TotalRefundVAT() const override { return totals_[kTotalRefundVAT]; }
  BCD8 TotalSaleCard() const override { return totals_[kTotalSaleCard]; }
  BCD8 TotalSaleCash() const override { return totals_[kTotalSaleCash]; }
  BCD8 TotalSaleCount() const override { return totals_[kTotalSaleCount]; }
  BCD8 TotalSaleVAT() const override { return totals_[kTotalSaleVAT]; }
  uint8_t Type() const override { return header_->Type(); }
  uint16_t Version() const override { return header_->Version(); }

  std::string String() const override {
    std::string s = header_->String();
    // Totals print in read order, refund VAT first, after the header's lines, so the whole text
    // runs from the record's last field to its first.
    for (int i = 0; i < kTotals; ++i) s += Line(kTotalFields[i].key, totals_[i].String());
    return s;
  }
  std::string Dump(const std::string& prefix) const override {
    // Both descriptions take the same prefix; the header's comes first.
    return header_->Dump(prefix) + dumpDesc_.Dump(prefix);
  }

  // A failed total ends the parse at once; totals read before it stay set and stay in the dump.
  errors::Error Parse(const RecordReader& r) {
    for (int i = 0; i < kTotals; ++i) {
      const TotalField& f = kTotalFields[i];
      if (auto err = ReadNumberBlock(r, dumpDesc_, f.offset, f.length, f.key, totals_[i])) return err;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ZReportInfoHeader> header_;
  // Zero-valued BCD8s until Parse fills them.
  std::array<BCD8, kTotals> totals_;
  codec::dump::Description dumpDesc_;
};

}  // namespace

// The close time's raw bytes as hexadecimal, kept even when they do not form a valid packed time:
// 8 bytes give 16 digits.
std::string ZReportInfoHeader::CloseTimeRaw() const { return hex::Encode(closeTimeRaw_); }

std::string ZReportInfoHeader::String() const {
  // The version prints as four hex digits (0x0301 as "0301"). The type is widened to unsigned so
  // it prints as a number rather than a character.
  return Line("TerminalID", terminalID_.String()) + fmt::Sprintf("%-20s:%04x\n", "Version", version_) +
         Line("Type", fmt::Sprint(unsigned{typ_})) + Line("Number", number_.String()) +
         Line("Count", count_.String()) + Line("CloseTime", ShortTimeOrNil(closeTime_)) +
         Line("LastReceiptSeq", lastReceiptSeq_.String()) +
         Line("FirstReceiptSeq", firstReceiptSeq_.String()) + Line("OpenTime", ShortTimeOrNil(openTime_));
}

// Reads from the terminal ID at the record's end down to the open time. Each field is added to the
// dump only after it reads cleanly, and the first failure returns, leaving later fields unset.
errors::Error ZReportInfoHeader::Parse(const RecordReader& r) {
  VK_TRY_ASSIGN(auto tid, r.TerminalID(kTID));
  terminalID_ = tid;
  dumpDesc_.Add(kTID, kTID + codec::TerminalID::kSize, "TerminalID", terminalID_.String());

  version_ = r.BigEndian16(kVersion);
  // Any version 0x0300 to 0x03FF passes; 0x0412 fails with "unsupported info version 412".
  if (!IsSupportedVersion(version_))
    return errors::Wrapf(ErrBadAppletData, "unsupported info version %x", version_);
  dumpDesc_.Add(kVersion, kVersion + 2, "Version", fmt::Sprintf("%04x", version_));

  typ_ = r.Byte(kType);
  if (typ_ != kZReportType)
    return errors::Wrapf(ErrBadAppletData, "unsupported z-report type %x, expected %x", unsigned{typ_},
                         unsigned{kZReportType});
  dumpDesc_.Add(kType, kType + 1, "Type", fmt::Sprintf("%02x", unsigned{typ_}));

  if (auto err = ReadNumberBlock(r, dumpDesc_, kNumber, kCounterLen, "Number", number_)) return err;
  if (auto err = ReadNumberBlock(r, dumpDesc_, kCount, kCounterLen, "Count", count_)) return err;

  // The raw bytes are copied before they are decoded, so CloseTimeRaw has them even when
  // TimeOrAbsent finds no time.
  const bytes::View raw = r.Bytes(kCloseTime, kTimeLen);
  std::copy(raw.begin(), raw.end(), closeTimeRaw_.begin());
  closeTime_ = r.TimeOrAbsent(kCloseTime);
  // A missing close time is only a warning, and a missing open time is not reported at all. Both
  // stay empty, and their dump values are "<nil>".
  if (!closeTime_) logger::Warn("ZREPORT_CLOSE_TIME is nil");
  dumpDesc_.Add(kCloseTime, kCloseTime + kTimeLen, "CloseTime", LongTimeOrNil(closeTime_));

  if (auto err = ReadNumberBlock(r, dumpDesc_, kLastSeq, kSeqLen, "LastReceiptSeq", lastReceiptSeq_))
    return err;
  if (auto err = ReadNumberBlock(r, dumpDesc_, kFirstSeq, kSeqLen, "FirstReceiptSeq", firstReceiptSeq_))
    return err;

  openTime_ = r.TimeOrAbsent(kOpenTime);
  dumpDesc_.Add(kOpenTime, kOpenTime + kTimeLen, "OpenTime", LongTimeOrNil(openTime_));
  return nullptr;
}

tl::expected<std::shared_ptr<const ZReportInfoHeader>, errors::Error> NewZReportInfoHeader(bytes::View data) {
  // The size is checked before the header is built, so the reader never meets a short record.
  if (auto err = CheckRecordSize(data, kZReportInfoSize, "z-report info")) return tl::unexpected(err);
  return Parsed<ZReportInfoHeader>(std::shared_ptr<ZReportInfoHeader>(new ZReportInfoHeader(data)), data);
}

// The header is parsed once and shared by the result. Its error, a size or header failure, is
// returned unchanged, and the body is then read from the same data.
tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> NewZReportInfo(bytes::View data) {
  VK_TRY_ASSIGN(auto header, NewZReportInfoHeader(data));
  return Parsed<ZReportInfo>(std::make_shared<ZReportInfoImpl>(data, header), data);
}

}  // namespace varkoll::applet::applet0300
