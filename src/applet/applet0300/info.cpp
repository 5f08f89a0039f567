/*
 * Parses the drive's two fixed-size status records, the 52-byte drive information and the 80-byte
 * fiscal memory totals, into read-only objects behind the Info and FiscalMemoryInfo interfaces.
 * NewInfo and NewFiscalMemoryInfo first check the exact size. They then build an implementation
 * object whose Parse reads each field through a RecordReader at a fixed offset. Parse also adds
 * the field's byte range, label and decoded text to a dump description. The first field error ends
 * the parse and is returned; String prints the decoded values as aligned label lines, and Dump
 * replays the description.
 */
#include "applet/applet0300/info.h"

#include "applet/applet.h"
#include "errors/result.h"

namespace varkoll::applet::applet0300 {

namespace {

// Offsets of the drive information record.
constexpr size_t kInfoPersistent = 0, kInfoReset = 3, kInfoDeselect = 6, kInfoMemoryLen = 3;
// Four 2-byte BCD counters fill bytes 9 to 16: receipts at 9, the receipt limit at 11, Z-reports
// at 13 and the Z-report limit at 15.
constexpr size_t kInfoReceiptCount = 9, kInfoReceiptMax = 11, kInfoZCount = 13, kInfoZMax = 15, kCountLen = 2;
// Eight-byte times sit at 17 and 25 and an 8-byte sequence at 33, followed by a type byte at 41
// and a big-endian version at 42 and 43. The terminal ID runs from 44 to the record's end at 52,
// which the static_assert below checks.
constexpr size_t kInfoFirstTime = 17, kInfoCurrentTime = 25, kInfoSeq = 33, kInfoType = 41, kInfoVersion = 42,
                 kInfoTID = 44;

// Offsets of the fiscal memory record: ten fields of eight bytes.
constexpr size_t kFieldLen = 8;
// Terminal ID at 0, sequence at 8, current time at 16 and first receipt time at 24, then six
// 8-byte totals from 32: 32 + 6 × 8 = 80, the record size.
constexpr size_t kFmTID = 0, kFmSeq = 8, kFmCurrentTime = 16, kFmFirstTime = 24, kFmSaleCash = 32;

// Pads the label to 30 columns, so every value in String starts in the same column.
std::string Line(std::string_view label, const std::string& value) {
  return fmt::Sprintf("%-30s:%v\n", label, value);
}

// Parse fills the fields; the getters only return the stored values and never decode again.
class InfoImpl final : public Info {
 public:
  explicit InfoImpl(bytes::View data) : dumpDesc_("INFO", data) {}

  BCD8 AvailableDeselectMemory() const override { return availableDeselectMemory_; }
  BCD8 AvailablePersistentMemory() const override { return availablePersistentMemory_; }
  BCD8 AvailableResetMemory() const override { return availableResetMemory_; }
  BCD8 CurrentReceiptSeq() const override { return currentReceiptSeq_; }
  Time CurrentTime() const override { return currentTime_; }
  OptionalTime FirstReceiptTime() const override { return firstReceiptTime_; }
  BCD8 ReceiptCount() const override { return receiptCount_; }
  BCD8 ReceiptMaxCount() const override { return receiptMaxCount_; }
  const codec::TerminalID& TerminalID() const override { return terminalID_; }
  uint8_t Type() const override { return typ_; }
  uint16_t Version() const override { return version_; }
  BCD8 ZReportCount() const override { return zreportCount_; }
  BCD8 ZReportMaxCount() const override { return zreportMaxCount_; }

  // Lists the fields in a fixed reading order rather than record order, with the version as four
  // hex digits and an absent first receipt time as nil.
  std::string String() const override {
    std::string s;
    s += Line("TerminalID", terminalID_.String());
    s += fmt::Sprintf("%-30s:%04x\n", "Version", version_);
    s += Line("Type", fmt::Sprint(unsigned{typ_}));
    s += Line("CurrentReceiptSeq", currentReceiptSeq_.String());
    s += Line("CurrentTime", ShortTime(currentTime_));
    s += Line("FirstReceiptTime", ShortTimeOrNil(firstReceiptTime_));
    s += Line("ReceiptMaxCount", receiptMaxCount_.String());
    s += Line("ReceiptCount", receiptCount_.String());
    s += Line("ZReportMaxCount", zreportMaxCount_.String());
    s += Line("ZReportCount", zreportCount_.String());
    s += Line("AvailableDeselectMemory", availableDeselectMemory_.String());
    s += Line("AvailableResetMemory", availableResetMemory_.String());
    s += Line("AvailablePersistentMemory", availablePersistentMemory_.String());
    return s;
  }
  std::string Dump(const std::string& prefix) const override { return dumpDesc_.Dump(prefix); }

  // Fields from the end of the record to its start; the first failure wins.
  errors::Error Parse(const RecordReader& r) {
    // A terminal ID the codec rejects returns the codec's error here, before any other field is
    // read or added to the dump.
    VK_TRY_ASSIGN(auto tid, r.TerminalID(kInfoTID));
    terminalID_ = tid;
    dumpDesc_.Add(kInfoTID, kInfoTID + codec::TerminalID::kSize, "TerminalID", terminalID_.String());

    // After the 52-byte size check in NewInfo, this offset lies inside the record, so BigEndian16
    // never falls back to 0 for lack of bytes.
    version_ = r.BigEndian16(kInfoVersion);
    // The version is checked before the type, so a record wrong in both reports the version.
    if (!IsSupportedVersion(version_))
      return errors::Wrapf(ErrBadAppletData, "unsupported info version %x", version_);
    dumpDesc_.Add(kInfoVersion, kInfoVersion + 2, "Version", fmt::Sprintf("%04x", version_));

    typ_ = r.Byte(kInfoType);
    // Only type 4 is accepted; any other byte fails on ErrBadAppletData before the remaining
    // fields are read.
    if (typ_ != applet0300::kInfoType)
      return errors::Wrapf(ErrBadAppletData, "bad info type %x, expected %x", unsigned{typ_},
                           unsigned{applet0300::kInfoType});
    dumpDesc_.Add(kInfoType, kInfoType + 1, "Type", fmt::Sprintf("%02x", unsigned{typ_}));

    // The sequence is an 8-byte BCD block at 33, read and dumped through the same helper as the
    // counters below.
    if (auto err = ReadBCD(r, kInfoSeq, kFieldLen, "CurrentReceiptSeq", currentReceiptSeq_)) return err;

    // The current time must decode; a bad value ends the parse with the codec's error.
    VK_TRY_ASSIGN(auto now, r.RequiredTime(kInfoCurrentTime));
    currentTime_ = now;
    dumpDesc_.Add(kInfoCurrentTime, kInfoCurrentTime + kFieldLen, "CurrentTime", LongTime(currentTime_));

    // The first receipt time may be missing: bytes that do not decode leave it absent instead of
    // failing the parse.
    firstReceiptTime_ = r.TimeOrAbsent(kInfoFirstTime);
    dumpDesc_.Add(kInfoFirstTime, kInfoFirstTime + kFieldLen, "FirstReceiptTime",
                  LongTimeOrNil(firstReceiptTime_));

    // dst binds each row to the member it fills, so one loop reads all seven counters and memory
    // figures.
    struct Field {
      size_t offset, length;
      const char* key;
      BCD8& dst;
    };
    // Rows run from the highest offset down, keeping the end-to-start order, so a bad Z-report
    // limit at 15 is reported before a bad persistent memory figure at 0.
    const Field fields[] = {
        {kInfoZMax, kCountLen, "ZReportMaxCount", zreportMaxCount_},
        {kInfoZCount, kCountLen, "ZReportCount", zreportCount_},
        {kInfoReceiptMax, kCountLen, "ReceiptMaxCount", receiptMaxCount_},
        {kInfoReceiptCount, kCountLen, "ReceiptCount", receiptCount_},
        {kInfoDeselect, kInfoMemoryLen, "AvailableDeselectMemory", availableDeselectMemory_},
        {kInfoReset, kInfoMemoryLen, "AvailableResetMemory", availableResetMemory_},
        // The drive's tools know this block by this key.
        {kInfoPersistent, kInfoMemoryLen, "AvailablePersistantMemorysion", availablePersistentMemory_},
    };
    for (const Field& f : fields) {
      if (auto err = ReadBCD(r, f.offset, f.length, f.key, f.dst)) return err;
    }
    return nullptr;
  }

 private:
  // Decodes a BCD block, stores it in dst and adds its range and text to this record's dump.
  errors::Error ReadBCD(const RecordReader& r, size_t offset, size_t length, const char* key, BCD8& dst) {
    return ReadNumberBlock(r, dumpDesc_, offset, length, key, dst);
  }

  codec::TerminalID terminalID_;
  uint16_t version_ = 0;
  uint8_t typ_ = 0;
  BCD8 currentReceiptSeq_;
  Time currentTime_;
  OptionalTime firstReceiptTime_;
  BCD8 zreportMaxCount_, zreportCount_, receiptMaxCount_, receiptCount_;
  BCD8 availableDeselectMemory_, availableResetMemory_, availablePersistentMemory_;
  codec::dump::Description dumpDesc_;
};

// The six totals in record order, from kFmSaleCash on.
enum Total { kSaleCash, kRefundCash, kSaleCard, kRefundCard, kSaleVAT, kRefundVAT, kTotals };
// The labels are indexed by Total, so kTotalLabels[kSaleVAT] names the total at 32 + 4 × 8 = 64.
constexpr const char* kTotalLabels[kTotals] = {"AccumulatedSaleCash", "AccumulatedRefundCash",
                                               "AccumulatedSaleCard", "AccumulatedRefundCard",
                                               "AccumulatedSaleVAT",  "AccumulatedRefundVAT"};

// Unlike InfoImpl, its Parse reads in record order, from the terminal ID at 0 to the last total at
// 72.
class FiscalMemoryInfoImpl final : public FiscalMemoryInfo {
 public:
  explicit FiscalMemoryInfoImpl(bytes::View data) : dumpDesc_("FISCAL_MEMORY_INFO", data) {}

  BCD8 AccumulatedRefundCard() const override { return totals_[kRefundCard]; }
  BCD8 AccumulatedRefundCash() const override { return totals_[kRefundCash]; }
  BCD8 AccumulatedRefundVAT() const override { return totals_[kRefundVAT]; }
  BCD8 AccumulatedSaleCard() const override { return totals_[kSaleCard]; }
  BCD8 AccumulatedSaleCash() const override { return totals_[kSaleCash]; }
  BCD8 AccumulatedSaleVAT() const override { return totals_[kSaleVAT]; }
  BCD8 CurrentReceiptSeq() const override { return currentReceiptSeq_; }
  Time CurrentTime() const override { return currentTime_; }
  OptionalTime FirstReceiptTime() const override { return firstReceiptTime_; }
  const codec::TerminalID& TerminalID() const override { return terminalID_; }

  std::string String() const override {
    std::string s;
    s += Line("TerminalID", terminalID_.String());
    s += Line("CurrentReceiptSeq", currentReceiptSeq_.String());
    s += Line("CurrentTime", ShortTime(currentTime_));
    s += Line("FirstReceiptTime", ShortTimeOrNil(firstReceiptTime_));
    // Totals are printed in record order, with the same labels that Parse gave them in the dump.
    for (int i = 0; i < kTotals; ++i) s += Line(kTotalLabels[i], totals_[i].String());
    return s;
  }
  std::string Dump(const std::string& prefix) const override { return dumpDesc_.Dump(prefix); }

  errors::Error Parse(const RecordReader& r) {
    VK_TRY_ASSIGN(auto tid, r.TerminalID(kFmTID));
    terminalID_ = tid;
    dumpDesc_.Add(kFmTID, kFmTID + kFieldLen, "TerminalID", terminalID_.String());

    // Read directly rather than through ReadNumberBlock, with the same result: a codec error
    // returns at once, otherwise the value is stored and dumped.
    VK_TRY_ASSIGN(auto seq, r.BCD8(kFmSeq, kFieldLen));
    currentReceiptSeq_ = seq;
    dumpDesc_.Add(kFmSeq, kFmSeq + kFieldLen, "CurrentReceiptSeq", currentReceiptSeq_.String());

    VK_TRY_ASSIGN(auto now, r.RequiredTime(kFmCurrentTime));
    currentTime_ = now;
    dumpDesc_.Add(kFmCurrentTime, kFmCurrentTime + kFieldLen, "CurrentTime", LongTime(currentTime_));

    // As in the drive information, a first receipt time that does not decode is absent, not an
    // error.
    firstReceiptTime_ = r.TimeOrAbsent(kFmFirstTime);
    dumpDesc_.Add(kFmFirstTime, kFmFirstTime + kFieldLen, "FirstReceiptTime",
                  LongTimeOrNil(firstReceiptTime_));

    // Total i sits at 32 + i × 8; for kRefundCard, i = 3, that is bytes 56 to 63.
    for (int i = 0; i < kTotals; ++i) {
      const size_t offset = kFmSaleCash + i * kFieldLen;
      VK_TRY_ASSIGN(auto v, r.BCD8(offset, kFieldLen));
      totals_[i] = v;
      dumpDesc_.Add(static_cast<int32_t>(offset), static_cast<int32_t>(offset + kFieldLen), kTotalLabels[i],
                    v.String());
    }
    return nullptr;
  }

 private:
  codec::TerminalID terminalID_;
  BCD8 currentReceiptSeq_;
  Time currentTime_;
  OptionalTime firstReceiptTime_;
  std::array<BCD8, kTotals> totals_;
  codec::dump::Description dumpDesc_;
};

// Both layouts must end exactly at the declared record sizes; this one also fixes the terminal ID
// at 8 bytes.
static_assert(kInfoTID + codec::TerminalID::kSize == kInfoSize);
static_assert(kFmSaleCash + kTotals * kFieldLen == kFiscalMemoryInfoSize);

}  // namespace

tl::expected<std::shared_ptr<const Info>, errors::Error> NewInfo(bytes::View data) {
  // Any size other than 52 bytes fails before a field is read, which keeps every fixed offset
  // inside the record.
  if (auto err = CheckRecordSize(data, kInfoSize, "info")) return tl::unexpected(err);
  return Parsed<Info>(std::make_shared<InfoImpl>(data), data);
}

tl::expected<std::shared_ptr<const FiscalMemoryInfo>, errors::Error> NewFiscalMemoryInfo(bytes::View data) {
  // The same size rule as NewInfo, with 80 bytes.
  if (auto err = CheckRecordSize(data, kFiscalMemoryInfoSize, "fiscal memory info"))
    return tl::unexpected(err);
  return Parsed<FiscalMemoryInfo>(std::make_shared<FiscalMemoryInfoImpl>(data), data);
}

}  // namespace varkoll::applet::applet0300
