/*
 * Turns format-10 receipts, the drive's receipt and Z-report information, and optional sender
 * details into flat record structs, then into ordered JSON members for indented text. The convert
 * functions, ReceiptSummary and ZReportRecord fill the Json structs. Each struct's ToJson writes
 * its keys in a fixed order and nests its child records through their own ToJson, and Marshal
 * serializes the top record. Some texts, numbers and nested records are left out when empty, zero
 * or absent, while the rest are always written. convertCommissionInfo and convertExtraInfo cut
 * texts in the receipt passed to them, so the caller's receipt changes too.
 */
#include "test_receipt_server/json_records.h"

#include <ctime>

#include "fmt/fmt.h"
#include "hex/hex.h"

namespace varkoll::test_receipt_server {
namespace {

using json::Members;
using json::Value;

// OwnerType written for items whose owner type is absent; see transformOwnerType.
constexpr uint8_t kNoOwnerType = 99;

// Adds a key that is left out when its value is empty.
void AddText(Members& m, const char* key, const std::string& v) {
  if (!v.empty()) m.emplace_back(key, v);
}
// Same rule as AddText for numbers: zero leaves the key out, so a real 0 and an absent value give
// the same JSON.
void AddNumber(Members& m, const char* key, uint64_t v) {
  if (v != 0) m.emplace_back(key, v);
}
// Writes the nested record only when the optional holds one. An empty optional leaves the key out
// rather than writing a null.
template <class R>
void AddRecord(Members& m, const char* key, const std::optional<R>& r) {
  if (r) m.emplace_back(key, r->ToJson());
}

// Four lowercase hex digits, zero-padded on the left: 0x0300 gives "0300" and 0x1A gives "001a".
std::string VersionText(uint16_t v) { return fmt::Sprintf("%04x", v); }

// Truncates in place to at most n bytes; strings of n bytes or fewer stay as they are.
void Cut(std::string& s, size_t n) {
  if (s.size() > n) s.resize(n);
}

// Fourteen digits, year to second, with no separators, in the host's local time zone. tm_year
// counts from 1900 and tm_mon from 0, which is why both are adjusted.
std::string Digits14(codec::bcd::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm f{};
  // localtime_r writes into f rather than into shared static storage, so threads calling this at
  // once do not overwrite each other.
  localtime_r(&secs, &f);
  return fmt::Sprintf("%04d%02d%02d%02d%02d%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                      f.tm_sec);
}

}  // namespace

// Uses message5's time formatter, so these records and that message format write times the same
// way.
std::string JsonTime(const std::optional<codec::bcd::Time>& t) { return message5::formatTime(t); }

Value JsonSenderInfo::ToJson() const {
  Members m;
  AddText(m, "Name", Name);
  AddText(m, "SN", SN);
  AddText(m, "Version", Version);
  return m;
}

// Both keys are always written, even when empty, unlike the optional texts of the other records.
Value JsonCommissionInfo::ToJson() const { return Members{{"TIN", TIN}, {"PINFL", PINFL}}; }

// Name always comes first. The counts and amounts are written even when zero, and the uint8_t
// fields are cast to uint64_t before they are stored.
Value JsonReceiptItem::ToJson() const {
  Members m{{"Name", Name}};
  AddText(m, "Barcode", Barcode);
  AddText(m, "Label", Label);
  AddText(m, "SPIC", SPIC);
  m.emplace_back("Units", Units);
  AddText(m, "PackageCode", PackageCode);
  m.emplace_back("OwnerType", static_cast<uint64_t>(OwnerType));
  m.emplace_back("Price", Price);
  m.emplace_back("VATPercent", static_cast<uint64_t>(VATPercent));
  m.emplace_back("VAT", VAT);
  m.emplace_back("Amount", Amount);
  m.emplace_back("Discount", Discount);
  m.emplace_back("Other", Other);
  AddRecord(m, "CommissionInfo", CommissionInfo);
  return m;
}

// All four keys are always present as text. convertRefundInfo leaves a key empty when its source
// is absent.
Value JsonRefundInfo::ToJson() const {
  return Members{{"TerminalID", TerminalID}, {"ReceiptSeq", ReceiptSeq}, {"DateTime", DateTime},
                 {"FiscalSign", FiscalSign}};
}

Value JsonLocation::ToJson() const { return Members{{"Latitude", Latitude}, {"Longitude", Longitude}}; }

// Every key is optional, so a record with all fields empty or zero serializes as an empty object.
Value JsonExtraInfo::ToJson() const {
  Members m;
  AddText(m, "TIN", TIN);
  AddText(m, "PINFL", PINFL);
  AddText(m, "CarNumber", CarNumber);
  AddText(m, "PhoneNumber", PhoneNumber);
  AddText(m, "QRPaymentID", QRPaymentID);
  AddNumber(m, "QRPaymentProvider", QRPaymentProvider);
  AddNumber(m, "CashedOutFromCard", CashedOutFromCard);
  AddText(m, "Other", Other);
  return m;
}

Value JsonReceipt::ToJson() const {
  Members m;
  // The Items key is left out when there are no items, which is always the case for ReceiptSummary
  // records.
  if (!Items.empty()) {
    json::Elements items;
    for (const auto& item : Items) items.push_back(item.ToJson());
    m.emplace_back("Items", std::move(items));
  }
  m.emplace_back("ReceivedCash", ReceivedCash);
  m.emplace_back("ReceivedCard", ReceivedCard);
  m.emplace_back("TotalVAT", TotalVAT);
  // Written only when nonzero. convertJsonReceipt maps an absent override to 0, so an absent
  // override drops the key.
  AddNumber(m, "OverwriteTotalVAT", OverwriteTotalVAT);
  m.emplace_back("IsRefund", static_cast<uint64_t>(IsRefund));
  m.emplace_back("Time", Time);
  m.emplace_back("ReceiptType", static_cast<uint64_t>(ReceiptType));
  AddRecord(m, "RefundInfo", RefundInfo);
  AddRecord(m, "Location", Location);
  AddRecord(m, "ExtraInfo", ExtraInfo);
  return m;
}

// The four leading keys are always written. FiscalSign is left out when empty, and ReceiptSummary
// never sets it.
Value JsonReceiptInfo::ToJson() const {
  Members m{{"DataSource", DataSource}, {"Version", Version}, {"TerminalID", TerminalID}, {"ReceiptSeq", ReceiptSeq}};
  AddText(m, "FiscalSign", FiscalSign);
  AddRecord(m, "SenderInfo", SenderInfo);
  m.emplace_back("Number", Number);
  m.emplace_back("Count", Count);
  m.emplace_back("Receipt", Receipt.ToJson());
  return m;
}

Value JsonZMemoryInfo::ToJson() const {
  Members m{{"DataSource", DataSource}, {"TerminalID", TerminalID}, {"Version", Version}};
  AddRecord(m, "SenderInfo", SenderInfo);
  // SenderInfo goes between Version and Number when present. The remaining keys are then appended
  // in this fixed order, each one always written.
  m.insert(m.end(), {{"Number", Number},
                     {"Count", Count},
                     {"CloseTime", CloseTime},
                     {"LastReceiptSeq", LastReceiptSeq},
                     {"FirstReceiptSeq", FirstReceiptSeq},
                     {"OpenTime", OpenTime},
                     {"TotalRefundVAT", TotalRefundVAT},
                     {"TotalRefundCard", TotalRefundCard},
                     {"TotalRefundCash", TotalRefundCash},
                     {"TotalRefundCount", TotalRefundCount},
                     {"TotalSaleVAT", TotalSaleVAT},
                     {"TotalSaleCard", TotalSaleCard},
                     {"TotalSaleCash", TotalSaleCash},
                     {"TotalSaleCount", TotalSaleCount}});
  return m;
}

// An absent owner type becomes kNoOwnerType. Any present value, including 0, passes through
// unchanged.
uint8_t transformOwnerType(const std::optional<uint8_t>& ownerType) { return ownerType.value_or(kNoOwnerType); }

// Cuts the item's own texts, so the source receipt keeps the shortened values. For example, a
// 12-character TIN keeps its first 9 bytes, and a 20-byte PINFL keeps 14.
JsonCommissionInfo convertCommissionInfo(receipt10::CommissionInfo& info) {
  Cut(info.TIN, 9);
  Cut(info.PINFL, 14);
  return {info.TIN, info.PINFL};
}

JsonLocation convertLocation(const receipt10::Location& loc) { return {loc.Latitude, loc.Longitude}; }

// ReceiptSeq becomes decimal text and FiscalSign becomes hex text. A missing TerminalID or
// DateTime leaves that field as an empty string, which still gets written.
std::optional<JsonRefundInfo> convertRefundInfo(const std::optional<receipt10::RefundInfo>& info) {
  if (!info) return std::nullopt;
  JsonRefundInfo r;
  if (info->TerminalID) r.TerminalID = info->TerminalID->String();
  r.ReceiptSeq = std::to_string(info->ReceiptSeq);
  if (info->DateTime) r.DateTime = Digits14(*info->DateTime);
  r.FiscalSign = hex::Encode(info->FiscalSign);
  return r;
}

std::optional<JsonExtraInfo> convertExtraInfo(std::optional<receipt10::ExtraInfo>& info) {
  if (!info) return std::nullopt;
  (void)info->Validate();  // only for its cuts
  return JsonExtraInfo{info->TIN,         info->PINFL,           info->CarNumber,         info->PhoneNumber,
                       info->QRPaymentID, info->QRPaymentProvider, info->CashedOutFromCard, info->Other};
}

std::optional<JsonSenderInfo> convertSenderInfo(const std::optional<message5::SenderInfo>& senderInfo) {
  if (!senderInfo) return std::nullopt;
  return JsonSenderInfo{senderInfo->Name, senderInfo->SN, senderInfo->Version};
}

// Builds the receipt body first and then the envelope around it. Number and Count stay 0 on this
// path, and DataSource keeps its default of 1.
JsonReceiptInfo convertJsonReceipt(receipt10::Receipt& r, uint8_t receiptType, uint16_t appletVersion,
                                   const codec::TerminalID& terminalID, const codec::bcd::BCD8& receiptSeq,
                                   const std::string& fiscalSign, bool sale,
                                   const std::optional<message5::SenderInfo>& senderInfo) {
  JsonReceipt receipt;
  receipt.RefundInfo = convertRefundInfo(r.RefundInfo);
  receipt.ExtraInfo = convertExtraInfo(r.ExtraInfo);
  if (r.Location) receipt.Location = convertLocation(*r.Location);
  // Taken by non-const reference because convertCommissionInfo cuts the item's commission texts in
  // place.
  for (auto& item : r.Items) {
    JsonReceiptItem j;
    if (item.CommissionInfo) j.CommissionInfo = convertCommissionInfo(*item.CommissionInfo);
    j.Name = item.Name;
    j.Barcode = item.Barcode;
    j.Label = item.Label;
    j.SPIC = item.SPIC;
    j.Units = item.Units;
    j.PackageCode = item.PackageCode;
    j.OwnerType = transformOwnerType(item.OwnerType);
    j.Price = item.Price;
    j.VATPercent = item.VATPercent;
    j.VAT = item.VAT;
    j.Amount = item.Amount;
    j.Discount = item.Discount;
    j.Other = item.Other;
    receipt.Items.push_back(std::move(j));
  }
  receipt.ReceivedCash = r.ReceivedCash;
  receipt.ReceivedCard = r.ReceivedCard;
  // TotalVAT is computed by the receipt itself. The override is copied separately, and 0 stands
  // for absent.
  receipt.TotalVAT = r.TotalVAT();
  receipt.OverwriteTotalVAT = r.OverwriteTotalVAT.value_or(0);
  // A sale gives IsRefund 0, and anything else gives 1.
  receipt.IsRefund = sale ? 0 : 1;
  receipt.Time = JsonTime(r.Time);
  receipt.ReceiptType = receiptType;

  JsonReceiptInfo info;
  info.Version = VersionText(appletVersion);
  info.TerminalID = terminalID.String();
  // The BCD receipt sequence is converted to a plain integer.
  info.ReceiptSeq = receiptSeq.ToLong();
  info.FiscalSign = fiscalSign;
  info.SenderInfo = convertSenderInfo(senderInfo);
  info.Receipt = std::move(receipt);
  return info;
}

// Builds a header-only record from the drive's stored totals, with no items and no refund,
// location or extra info. It is always tagged as a full receipt.
JsonReceiptInfo ReceiptSummary(const applet::applet0300::ReceiptInfo& ri,
                               const std::optional<message5::SenderInfo>& senderInfo) {
  JsonReceiptInfo info;
  info.Version = VersionText(ri.Version());
  info.TerminalID = ri.TerminalID().String();
  info.ReceiptSeq = ri.ReceiptSeq().ToLong();
  info.SenderInfo = convertSenderInfo(senderInfo);
  info.Number = ri.Number().ToLong();
  info.Count = ri.Count().ToLong();
  info.Receipt.ReceivedCash = ri.TotalCash().ToLong();
  info.Receipt.ReceivedCard = ri.TotalCard().ToLong();
  info.Receipt.TotalVAT = ri.TotalVAT().ToLong();
  info.Receipt.IsRefund = ri.Sale() ? 0 : 1;
  info.Receipt.Time = JsonTime(ri.TransactionTime());
  info.Receipt.ReceiptType = kJsonReceiptTypeFull;
  return info;
}

// Takes the terminal, times and receipt range from the plain header and every total from the
// deciphered info. Nothing is left out of the JSON.
JsonZMemoryInfo ZReportRecord(const applet::applet0300::ZReportInfoHeader& h,
                              const applet::applet0300::ZReportInfo& z,
                              const std::optional<message5::SenderInfo>& senderInfo) {
  JsonZMemoryInfo r;
  r.TerminalID = h.TerminalID().String();
  r.Version = VersionText(h.Version());
  r.SenderInfo = convertSenderInfo(senderInfo);
  r.Number = h.Number().ToLong();
  r.Count = h.Count().ToLong();
  r.CloseTime = JsonTime(h.CloseTime());
  r.LastReceiptSeq = h.LastReceiptSeq().ToLong();
  r.FirstReceiptSeq = h.FirstReceiptSeq().ToLong();
  r.OpenTime = JsonTime(h.OpenTime());
  r.TotalRefundVAT = z.TotalRefundVAT().ToLong();
  r.TotalRefundCard = z.TotalRefundCard().ToLong();
  r.TotalRefundCash = z.TotalRefundCash().ToLong();
  r.TotalRefundCount = z.TotalRefundCount().ToLong();
  r.TotalSaleVAT = z.TotalSaleVAT().ToLong();
  r.TotalSaleCard = z.TotalSaleCard().ToLong();
  r.TotalSaleCash = z.TotalSaleCash().ToLong();
  r.TotalSaleCount = z.TotalSaleCount().ToLong();
  return r;
}

// Serializes with json::MarshalIndent and returns its error unchanged on failure.
tl::expected<std::string, errors::Error> Marshal(const JsonReceiptInfo& r) { return json::MarshalIndent(r.ToJson()); }
tl::expected<std::string, errors::Error> Marshal(const JsonZMemoryInfo& r) { return json::MarshalIndent(r.ToJson()); }

}  // namespace varkoll::test_receipt_server
