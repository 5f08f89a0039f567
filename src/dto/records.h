// Package dto: the argument and reply records of the JSON-RPC service, as plain structs.
//
// Field names are the JSON keys, fields stand in wire order. Kinds on the wire:
//   std::string                  text ("" when empty, or left out where the record says so)
//   uintN_t / int32_t            a whole number; the width bounds what an argument may carry
//   double, bool                 a fraction, a flag
//   std::optional<number>        null when absent (or left out where the record says so)
//   std::optional<Record>        a nested record; null when absent (or left out)
//   std::optional<std::vector>   a list; null while never filled, [] once filled with nothing
//   std::optional<std::map>      the same for maps; keys are written sorted
//   plain std::vector / std::map always written, [] or {} when empty
// Byte strings, times and counters stay texts here; the methods convert them.
// The JSON form (decoding and encoding) is in dto/json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varkoll::dto {

// A record without fields, written {}; the argument or reply of methods that carry none.
struct Empty {
  bool operator==(const Empty&) const = default;
};

// ---- Arguments ----

struct PingArgs {
  std::string Message;
  bool operator==(const PingArgs&) const = default;
};

// The records that only name a drive.
struct InfoArgs {
  std::string FactoryID;
  bool operator==(const InfoArgs&) const = default;
};
struct FiscalMemoryInfoArgs {
  std::string FactoryID;
  bool operator==(const FiscalMemoryInfoArgs&) const = default;
};
struct CountArgs {
  std::string FactoryID;
  bool operator==(const CountArgs&) const = default;
};
struct GetLastRegisteredReceiptArgs {
  std::string FactoryID;
  bool operator==(const GetLastRegisteredReceiptArgs&) const = default;
};
struct RescanReceiptsArgs {
  std::string FactoryID;
  bool operator==(const RescanReceiptsArgs&) const = default;
};
struct SendReceiptArgs {
  std::string FactoryID;
  bool operator==(const SendReceiptArgs&) const = default;
};
struct ZReportsStatsArgs {
  std::string FactoryID;
  bool operator==(const ZReportsStatsArgs&) const = default;
};

struct NumberArgs {
  uint16_t Number = 0;
  std::string FactoryID;
  bool operator==(const NumberArgs&) const = default;
};

struct DumpArgs {
  uint16_t Index = 0;
  std::string FactoryID;
  bool operator==(const DumpArgs&) const = default;
};

struct DumpIndexArgs {
  uint16_t Offset = 0;
  std::string FactoryID;
  bool operator==(const DumpIndexArgs&) const = default;
};

struct ServerMessageArgs {
  std::string ServerMessage;  // hexadecimal
  std::string FactoryID;
  bool operator==(const ServerMessageArgs&) const = default;
};

struct TimeArgs {
  std::string Time;  // "2006-01-02 15:04:05"
  std::string FactoryID;
  bool operator==(const TimeArgs&) const = default;
};

struct LockArgs {
  std::string Challenge;  // hexadecimal
  std::string FactoryID;
  bool operator==(const LockArgs&) const = default;
};

struct ConfigureArgs {
  std::string Config;  // hexadecimal
  uint8_t Type = 0;
  std::string FactoryID;
  bool operator==(const ConfigureArgs&) const = default;
};

struct ListFilesArg {
  std::string TableName;
  bool operator==(const ListFilesArg&) const = default;
};

struct SetFileStateArg {
  std::string TableName;
  std::string RecID;
  std::string State;
  bool operator==(const SetFileStateArg&) const = default;
};

struct CommissionInfo {
  std::string TIN;
  std::string PINFL;
  bool operator==(const CommissionInfo&) const = default;
};

struct ReceiptItem {
  std::string Name;
  std::string Barcode;
  std::string Label;
  std::string SPIC;
  uint64_t Units = 0;
  std::string PackageCode;
  std::optional<uint8_t> OwnerType;  // null when absent
  uint64_t Price = 0;
  uint8_t VATPercent = 0;
  uint64_t VAT = 0;
  uint64_t Amount = 0;  // thousandths
  uint64_t Discount = 0;
  uint64_t Other = 0;
  std::optional<dto::CommissionInfo> CommissionInfo;  // left out when absent
  bool operator==(const ReceiptItem&) const = default;
};

struct RefundInfo {
  std::string TerminalID;
  std::string ReceiptSeq;
  std::string DateTime;  // 14 digits
  std::string FiscalSign;
  bool operator==(const RefundInfo&) const = default;
};

struct Location {
  double Latitude = 0;
  double Longitude = 0;
  bool operator==(const Location&) const = default;
};

struct ExtraInfo {
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;
  std::string QRPaymentID;
  uint16_t QRPaymentProvider = 0;
  uint64_t CashedOutFromCard = 0;
  std::string PPTID;
  uint8_t CardType = 0;
  std::string Other;
  bool operator==(const ExtraInfo&) const = default;
};

struct Receipt {
  // A null element is refused when decoding, so every element here is a real item.
  std::optional<std::vector<ReceiptItem>> Items;
  uint64_t ReceivedCash = 0;
  uint64_t ReceivedCard = 0;
  std::optional<uint64_t> OverwriteTotalVAT;  // left out when absent
  std::string Time;                           // "2006-01-02 15:04:05"
  std::optional<dto::RefundInfo> RefundInfo;  // left out when absent
  std::optional<dto::Location> Location;      // left out when absent
  std::optional<dto::ExtraInfo> ExtraInfo;    // left out when absent
  bool operator==(const Receipt&) const = default;
};

struct SendFullReceiptArgs {
  std::optional<dto::Receipt> Receipt;
  std::string FactoryID;
  bool operator==(const SendFullReceiptArgs&) const = default;
};

// ---- Replies ----

struct PingReply {
  std::string Message;
  std::string ApplicationVersion;
  bool operator==(const PingReply&) const = default;
};

struct InfoReply {
  std::string TerminalID;         // left out when empty
  std::string AppletVersion;
  std::string CurrentReceiptSeq;  // left out when empty
  std::string CurrentTime;        // left out when empty
  std::string FirstReceiptTime;   // left out when empty
  uint64_t ReceiptCount = 0;
  uint64_t ReceiptMaxCount = 0;
  uint64_t ZReportCount = 0;
  uint64_t ZReportMaxCount = 0;
  uint64_t AvailablePersistentMemory = 0;
  uint64_t AvailableResetMemory = 0;
  uint64_t AvailableDeselectMemory = 0;
  bool operator==(const InfoReply&) const = default;
};

struct FiscalMemoryInfoReply {
  std::string TerminalID;         // left out when empty
  std::string AppletVersion;
  std::string CurrentReceiptSeq;  // left out when empty
  std::string CurrentTime;        // left out when empty
  std::string FirstReceiptTime;   // left out when empty
  uint64_t AccumulatedSaleCash = 0;
  uint64_t AccumulatedRefundCash = 0;
  uint64_t AccumulatedSaleCard = 0;
  uint64_t AccumulatedRefundCard = 0;
  uint64_t AccumulatedSaleVAT = 0;
  uint64_t AccumulatedRefundVAT = 0;
  bool operator==(const FiscalMemoryInfoReply&) const = default;
};

struct InitilizeReply {
  std::string Reply;  // hexadecimal
  std::string AppletVersion;
  bool operator==(const InitilizeReply&) const = default;
};

struct EmtyReply {
  std::string AppletVersion;
  bool operator==(const EmtyReply&) const = default;
};

struct LockReply {
  std::string Challenge;  // hexadecimal
  std::string AppletVersion;
  bool operator==(const LockReply&) const = default;
};

struct ListFiscalDrivesReply {
  std::optional<std::vector<std::string>> FactoryID;
  bool operator==(const ListFiscalDrivesReply&) const = default;
};

struct FilesCountReply {
  uint32_t Count = 0;
  std::optional<std::map<std::string, uint32_t>> TerminalID;
  bool operator==(const FilesCountReply&) const = default;
};

struct ReceiptTableItem {
  std::string RecID;
  std::string FactoryID;
  std::string TerminalID;
  std::string ReceiptSeq;
  std::string State;
  std::string CreateTime;
  std::string UpdateTime;
  bool operator==(const ReceiptTableItem&) const = default;
};

struct ZReportTableItem {
  std::string RecID;
  std::string FactoryID;
  std::string TerminalID;
  std::string CloseTime;
  std::string State;
  std::string CreateTime;
  std::string UpdateTime;
  bool operator==(const ZReportTableItem&) const = default;
};

// One element of a file list: a receipt table row or a Z-report table row.
using TableItem = std::variant<ReceiptTableItem, ZReportTableItem>;

struct ListFilesReply {
  std::optional<std::vector<TableItem>> Files;
  bool operator==(const ListFilesReply&) const = default;
};

struct SetFileStateReply {
  bool operator==(const SetFileStateReply&) const = default;
};

// The sender's statistics; every map is always written, {} when empty.
struct SenderStatus {
  std::string LiveAddress;
  std::string LastSendReceiveDuration;  // "1m30.5s", "0s"
  // Left out when absent; RFC 3339 with the local offset ("Z" at offset 0).
  std::optional<std::chrono::system_clock::time_point> LastOnlineTime;
  std::map<std::string, uint64_t> TotalFilesSent;
  std::map<std::string, uint64_t> FullReceiptFilesSent;
  std::map<std::string, uint64_t> ReceiptFilesSent;
  std::map<std::string, uint64_t> AdvanceReceiptFilesSent;
  std::map<std::string, uint64_t> CreditReceiptFilesSent;
  std::map<std::string, uint64_t> EncodedFullReceiptBodyFilesSent;
  std::map<std::string, uint64_t> ZReportFilesSent;
  std::map<std::string, uint64_t> TotalAckFilesReceived;
  bool operator==(const SenderStatus&) const = default;
};

struct DBStatus {
  std::optional<std::map<std::string, uint32_t>> ArchivedFiles;  // "2006-01" -> count
  bool operator==(const DBStatus&) const = default;
};

struct StatusReply {
  std::string StartTime;
  std::optional<SenderStatus> Sender;
  std::optional<DBStatus> DB;
  bool operator==(const StatusReply&) const = default;
};

// An RPC error record inside a reply: keys "code", "message", "data"; data null when absent.
struct ErrorRecord {
  int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;
  bool operator==(const ErrorRecord&) const = default;
};

struct AckReply {
  int32_t SuccessCount = 0;
  int32_t ErrorCount = 0;
  std::optional<std::vector<ErrorRecord>> Errors;
  std::string AppletVersion;
  bool operator==(const AckReply&) const = default;
};

struct CountReply {
  uint16_t Count = 0;
  std::string AppletVersion;
  bool operator==(const CountReply&) const = default;
};

struct ReceiptInfoReply {
  std::string TerminalID;
  uint64_t Number = 0;
  uint64_t Count = 0;
  std::string ReceiptSeq;
  std::string TransactionTime;
  uint64_t TotalVAT = 0;
  uint64_t TotalCard = 0;
  uint64_t TotalCash = 0;
  bool Sale = false;
  std::string AppletVersion;
  bool operator==(const ReceiptInfoReply&) const = default;
};

struct ReceiptReply {
  std::string Reply;  // hexadecimal
  std::string AppletVersion;
  bool operator==(const ReceiptReply&) const = default;
};

struct RescanReceiptsReply {
  std::string FirstReceiptTime;
  std::string AppletVersion;
  bool operator==(const RescanReceiptsReply&) const = default;
};

struct DumpReply {
  std::string Dump;  // hexadecimal
  std::string AppletVersion;
  bool operator==(const DumpReply&) const = default;
};

struct SendFullReceiptReply {
  std::string TerminalID;
  std::string ReceiptSeq;
  std::string DateTime;       // 14 digits
  std::string QRCodeImage64;  // left out when empty
  std::string FiscalSign;     // left out when empty
  std::string AppletVersion;
  std::string QRCodeURL;
  bool operator==(const SendFullReceiptReply&) const = default;
};

struct SendOtherReceiptReply {
  std::string TerminalID;
  std::string DateTime;
  std::string AppletVersion;
  bool operator==(const SendOtherReceiptReply&) const = default;
};

struct SendReceiptReply {
  std::string AppletVersion;
  uint16_t QueuedToSendCount = 0;
  bool operator==(const SendReceiptReply&) const = default;
};

struct ZReportInfoReply {
  std::string TerminalID;
  uint64_t Number = 0;
  uint64_t Count = 0;
  std::string CloseTime;
  std::string LastReceiptSeq;
  std::string FirstReceiptSeq;
  std::string OpenTime;
  uint64_t TotalRefundVAT = 0;
  uint64_t TotalRefundCard = 0;
  uint64_t TotalRefundCash = 0;
  uint64_t TotalRefundCount = 0;
  uint64_t TotalSaleVAT = 0;
  uint64_t TotalSaleCard = 0;
  uint64_t TotalSaleCash = 0;
  uint64_t TotalSaleCount = 0;
  std::string AppletVersion;
  bool operator==(const ZReportInfoReply&) const = default;
};

struct ZReportReply {
  std::string Reply;  // hexadecimal
  std::string AppletVersion;
  bool operator==(const ZReportReply&) const = default;
};

struct ZReportsStatsReply {
  std::string AppletVersion;
  uint16_t TotalClosedZReportsCount = 0;
  uint16_t TotalClosedUnAckZReportsCount = 0;
  std::optional<std::vector<uint16_t>> LastUnAckZReportsNumbers;
  bool operator==(const ZReportsStatsReply&) const = default;
};

struct CloseZReportReply {
  uint16_t UnsentZReportsCount = 0;
  uint32_t AwaitingToSendZReportsCount = 0;
  uint32_t ErrorsCount = 0;
  std::string AppletVersion;
  bool operator==(const CloseZReportReply&) const = default;
};

// ---- Records between the registration methods and their shared steps ----

struct RegisterReceiptArgs {
  std::optional<dto::Receipt> Receipt;
  std::string FactoryID;
  bool operator==(const RegisterReceiptArgs&) const = default;
};

struct RegisterReceiptReply {
  std::string TerminalID;
  std::string ReceiptSeq;
  std::string Reply;
  std::string DateTime;
  std::string QRCodeImage64;
  std::string FiscalSign;
  std::string AppletVersion;
  std::string QRCodeURL;
  bool operator==(const RegisterReceiptReply&) const = default;
};

}  // namespace varkoll::dto
