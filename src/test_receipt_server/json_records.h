// The JSON copies written beside accepted files: the receipt record (full receipts,
// receipts, advance, credit and encoded-body files) and the Z-report record, with the
// converters from the receipt records of format 10 and the drive's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "applet/applet0300/receipt_info.h"
#include "codec/bcd/bcd.h"
#include "codec/message/message5/message5.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "test_receipt_server/json.h"

namespace varkoll::test_receipt_server {

namespace receipt10 = codec::receipt::receipt10;
namespace message5 = codec::message::message5;

// The JSON ReceiptType of each file kind.
inline constexpr uint8_t kJsonReceiptTypeFull = 0;
inline constexpr uint8_t kJsonReceiptTypeAdvance = 1;
inline constexpr uint8_t kJsonReceiptTypeCredit = 2;
inline constexpr uint8_t kJsonReceiptTypeEncodedBody = 10;

struct JsonSenderInfo {
  std::string Name, SN, Version;
  json::Value ToJson() const;
};

struct JsonCommissionInfo {
  std::string TIN, PINFL;
  json::Value ToJson() const;
};

struct JsonReceiptItem {
  std::string Name, Barcode, Label, SPIC;
  uint64_t Units = 0;
  std::string PackageCode;
  uint8_t OwnerType = 0;
  uint64_t Price = 0;
  uint8_t VATPercent = 0;
  uint64_t VAT = 0, Amount = 0, Discount = 0, Other = 0;
  std::optional<JsonCommissionInfo> CommissionInfo;
  json::Value ToJson() const;
};

struct JsonRefundInfo {
  std::string TerminalID, ReceiptSeq, DateTime, FiscalSign;
  json::Value ToJson() const;
};

struct JsonLocation {
  double Latitude = 0, Longitude = 0;
  json::Value ToJson() const;
};

struct JsonExtraInfo {
  std::string TIN, PINFL, CarNumber, PhoneNumber, QRPaymentID;
  uint16_t QRPaymentProvider = 0;
  uint64_t CashedOutFromCard = 0;
  std::string Other;
  json::Value ToJson() const;
};

struct JsonReceipt {
  std::vector<JsonReceiptItem> Items;
  uint64_t ReceivedCash = 0, ReceivedCard = 0, TotalVAT = 0;
  uint64_t OverwriteTotalVAT = 0;
  uint8_t IsRefund = 0;
  std::string Time;
  uint8_t ReceiptType = 0;
  std::optional<JsonRefundInfo> RefundInfo;
  std::optional<JsonLocation> Location;
  std::optional<JsonExtraInfo> ExtraInfo;
  json::Value ToJson() const;
};

struct JsonReceiptInfo {
  int DataSource = 1;
  std::string Version, TerminalID;
  uint64_t ReceiptSeq = 0;
  std::string FiscalSign;
  std::optional<JsonSenderInfo> SenderInfo;
  uint64_t Number = 0, Count = 0;
  JsonReceipt Receipt;
  json::Value ToJson() const;
};

struct JsonZMemoryInfo {
  int DataSource = 1;
  std::string TerminalID, Version;
  std::optional<JsonSenderInfo> SenderInfo;
  uint64_t Number = 0, Count = 0;
  std::string CloseTime;
  uint64_t LastReceiptSeq = 0, FirstReceiptSeq = 0;
  std::string OpenTime;
  uint64_t TotalRefundVAT = 0, TotalRefundCard = 0, TotalRefundCash = 0, TotalRefundCount = 0;
  uint64_t TotalSaleVAT = 0, TotalSaleCard = 0, TotalSaleCash = 0, TotalSaleCount = 0;
  json::Value ToJson() const;
};

// The receipt record of a format-10 receipt (files of types 1, 4, 5 and 9). Commission
// and extra texts are cut in r itself.
JsonReceiptInfo convertJsonReceipt(receipt10::Receipt& r, uint8_t receiptType, uint16_t appletVersion,
                                   const codec::TerminalID& terminalID, const codec::bcd::BCD8& receiptSeq,
                                   const std::string& fiscalSign, bool sale,
                                   const std::optional<message5::SenderInfo>& senderInfo);
std::optional<JsonRefundInfo> convertRefundInfo(const std::optional<receipt10::RefundInfo>& info);
std::optional<JsonExtraInfo> convertExtraInfo(std::optional<receipt10::ExtraInfo>& info);
JsonCommissionInfo convertCommissionInfo(receipt10::CommissionInfo& info);
JsonLocation convertLocation(const receipt10::Location& loc);
uint8_t transformOwnerType(const std::optional<uint8_t>& ownerType);
std::optional<JsonSenderInfo> convertSenderInfo(const std::optional<message5::SenderInfo>& senderInfo);

// The summary of a receipt file: the drive's receipt information, no items.
JsonReceiptInfo ReceiptSummary(const applet::applet0300::ReceiptInfo& info,
                               const std::optional<message5::SenderInfo>& senderInfo);
// The Z-report record from the plain header and the deciphered totals.
JsonZMemoryInfo ZReportRecord(const applet::applet0300::ZReportInfoHeader& header,
                              const applet::applet0300::ZReportInfo& info,
                              const std::optional<message5::SenderInfo>& senderInfo);

// The JSON text of a record (four-blank indent, no final line break).
tl::expected<std::string, errors::Error> Marshal(const JsonReceiptInfo& r);
tl::expected<std::string, errors::Error> Marshal(const JsonZMemoryInfo& r);

// "YYYY-MM-DD hh:mm:ss" local; "" when absent.
std::string JsonTime(const std::optional<codec::bcd::Time>& t);

}  // namespace varkoll::test_receipt_server
