/*
 * Parses the 50-byte receipt record: a 19-byte body holding a sale byte and three 6-byte BCD
 * totals, then a header of time, sequence, counters, type, version and terminal ID.
 * NewReceiptInfoHeader checks the size and reads only offsets 19 to 49. NewReceiptInfo parses that
 * header first and then the body into a ReceiptInfoImpl, which shares the header object and
 * forwards its header getters to it. Each parse stops at the first failing field and returns that
 * error.
 */
#include "applet/applet0300/receipt_info.h"

#include "applet/applet.h"
#include "errors/result.h"

namespace varkoll::applet::applet0300 {

namespace {

// Offsets of the receipt information record: body, then header.
constexpr size_t kSaleByte = 0, kTotalCash = 1, kTotalCard = 7, kTotalVAT = 13, kTotalLen = 6;
// Header layout: time 19–26, sequence 27–34, count 35–36, number 37–38, type 39, version 40–41 and
// terminal ID 42–49.
constexpr size_t kTransactionTime = 19, kReceiptSeq = 27, kCount = 35, kNumber = 37, kType = 39,
                 kVersion = 40, kTID = 42;
constexpr size_t kSeqLen = 8, kCounterLen = 2, kTimeLen = 8;
// Ties the body's end to kReceiptInfoHeaderOffset and the terminal ID's end to the 50-byte record
// size.
static_assert(kTransactionTime == kReceiptInfoHeaderOffset &&
              kTID + codec::TerminalID::kSize == kReceiptInfoSize);

// Values of the body's first byte: 0x00 is a sale and 0x7F a refund; any other byte fails the body
// parse.
constexpr uint8_t kSale = 0x00, kRefund = 0x7F;
// The only two values the header's type byte may hold.
constexpr uint8_t kSaleReceiptType = 1, kRefundReceiptType = 2;

std::string Line(std::string_view label, const std::string& value) {
  // Uses 20-column labels, narrower than the 30 columns of the drive information.
  return fmt::Sprintf("%-20s:%v\n", label, value);
}

class ReceiptInfoImpl final : public ReceiptInfo {
 public:
  // header was parsed from the same bytes; data seeds the body's dump description.
  ReceiptInfoImpl(bytes::View data, std::shared_ptr<const ReceiptInfoHeader> header)
      : header_(std::move(header)), dumpDesc_("RECEIPT_INFO_BODY", data) {}

  BCD8 Count() const override { return header_->Count(); }
  BCD8 Number() const override { return header_->Number(); }
  BCD8 ReceiptSeq() const override { return header_->ReceiptSeq(); }
  bool Sale() const override { return sale_; }
  const codec::TerminalID& TerminalID() const override { return header_->TerminalID(); }
  BCD8 TotalCard() const override { return totalCard_; }
  BCD8 TotalCash() const override { return totalCash_; }
  BCD8 TotalVAT() const override { return totalVAT_; }
  Time TransactionTime() const override { return header_->TransactionTime(); }
  uint8_t Type() const override { return header_->Type(); }
  uint16_t Version() const override { return header_->Version(); }

  // The header's lines come first, so the body's totals and sale flag follow the transaction time.
  std::string String() const override {
    return header_->String() + Line("TotalVAT", totalVAT_.String()) + Line("TotalCard", totalCard_.String()) +
           Line("TotalCash", totalCash_.String()) + Line("Sale", sale_ ? "true" : "false");
  }
  std::string Dump(const std::string& prefix) const override {
    return header_->Dump(prefix) + dumpDesc_.Dump(prefix);
  }

  errors::Error Parse(const RecordReader& r) {
    // Totals are read from VAT at 13 down to cash at 1, so a bad total is reported before a bad
    // sale byte.
    if (auto err = ReadNumberBlock(r, dumpDesc_, kTotalVAT, kTotalLen, "TotalVAT", totalVAT_)) return err;
    if (auto err = ReadNumberBlock(r, dumpDesc_, kTotalCard, kTotalLen, "TotalCard", totalCard_)) return err;
    if (auto err = ReadNumberBlock(r, dumpDesc_, kTotalCash, kTotalLen, "TotalCash", totalCash_)) return err;
    const uint8_t kind = r.Byte(kSaleByte);
    if (kind != kSale && kind != kRefund)
      return errors::Wrapf(ErrBadAppletData, "unsupported receipt type %x", unsigned{kind});
    // Any byte that passed the check and is not 0x00 is 0x7F, so false means refund.
    sale_ = kind == kSale;
    dumpDesc_.Add(kSaleByte, kSaleByte + 1,
                  fmt::Sprintf("Sale(%02x) / Refund(%02x)", unsigned{kSale}, unsigned{kRefund}),
                  sale_ ? "SALE" : "REFUND");
    return nullptr;
  }

 private:
  std::shared_ptr<const ReceiptInfoHeader> header_;
  BCD8 totalVAT_, totalCard_, totalCash_;
  bool sale_ = false;
  codec::dump::Description dumpDesc_;
};

}  // namespace

std::string ReceiptInfoHeader::String() const {
  return Line("TerminalID", terminalID_.String()) + fmt::Sprintf("%-20s:%04x\n", "Version", version_) +
         Line("Type", fmt::Sprint(unsigned{typ_})) + Line("Number", number_.String()) +
         Line("Count", count_.String()) + Line("ReceiptSeq", receiptSeq_.String()) +
         Line("TransactionTime", ShortTime(transactionTime_));
}

// Reads from the terminal ID back to the transaction time, the same end-to-start order the drive
// information uses.
errors::Error ReceiptInfoHeader::Parse(const RecordReader& r) {
  VK_TRY_ASSIGN(auto tid, r.TerminalID(kTID));
  terminalID_ = tid;
  dumpDesc_.Add(kTID, kTID + codec::TerminalID::kSize, "TerminalID", terminalID_.String());

  version_ = r.BigEndian16(kVersion);
  if (!IsSupportedVersion(version_))
    return errors::Wrapf(ErrBadAppletData, "unsupported receip version %x", version_);
  dumpDesc_.Add(kVersion, kVersion + 2, "Version", fmt::Sprintf("%04x", version_));

  typ_ = r.Byte(kType);
  // Type must be 1 or 2; it is stored as read, independent of the body's separate sale byte.
  if (typ_ != kSaleReceiptType && typ_ != kRefundReceiptType)
    return errors::Wrapf(ErrBadAppletData, "bad receipt info type %x, expected %x or %x", unsigned{typ_},
                         unsigned{kRefundReceiptType}, unsigned{kSaleReceiptType});
  dumpDesc_.Add(kType, kType + 1, "Type", fmt::Sprintf("%02x", unsigned{typ_}));

  if (auto err = ReadNumberBlock(r, dumpDesc_, kNumber, kCounterLen, "Number", number_)) return err;
  if (auto err = ReadNumberBlock(r, dumpDesc_, kCount, kCounterLen, "Count", count_)) return err;
  if (auto err = ReadNumberBlock(r, dumpDesc_, kReceiptSeq, kSeqLen, "ReceiptSeq", receiptSeq_)) return err;

  // The transaction time must decode; unlike the first receipt time of the status records, it has
  // no absent case.
  VK_TRY_ASSIGN(auto t, r.RequiredTime(kTransactionTime));
  transactionTime_ = t;
  dumpDesc_.Add(kTransactionTime, kTransactionTime + kTimeLen, "TransactionTime",
                ShortTime(transactionTime_));
  return nullptr;
}

tl::expected<std::shared_ptr<const ReceiptInfoHeader>, errors::Error> NewReceiptInfoHeader(bytes::View data) {
  if (auto err = CheckRecordSize(data, kReceiptInfoSize, "receipt")) return tl::unexpected(err);
  // The constructor is private and this function is its friend, so headers are built only here,
  // after the size check.
  return Parsed<ReceiptInfoHeader>(std::shared_ptr<ReceiptInfoHeader>(new ReceiptInfoHeader(data)), data);
}

tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> NewReceiptInfo(bytes::View data) {
  // A header failure returns before the body is touched, so its error wins over any body error.
  VK_TRY_ASSIGN(auto header, NewReceiptInfoHeader(data));
  return Parsed<ReceiptInfo>(std::make_shared<ReceiptInfoImpl>(data, header), data);
}

}  // namespace varkoll::applet::applet0300
