/*
 * Converts the dto records to and from JSON using one compile-time field table per record type.
 * Each Table<R> gives the record's name and a tuple of Field entries, each holding a key, a member
 * pointer and an omit-empty flag. DecodeRecord and EncodeRecord walk that tuple with fold
 * expressions, and DecodeValue and EncodeValue pick a branch by member type: optional, string,
 * bool, double, integer, time point, vector, string-keyed map, TableItem or nested record. While
 * decoding, a Place carries the current record name and key path, so Refuse can build a
 * DecodeError worded in Go terms with Go type names. Decode, Encode and Dump turn exceptions into
 * errors or null, and the macro at the end instantiates Decode and Encode for each listed record.
 */
#include "dto/json.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "timetext/timetext.h"

namespace varkoll::dto {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// ---- Field tables ----

template <class R, class M>
struct Field {
  // One row of a table. The name is the JSON key written on encoding and matched without regard to
  // ASCII case on decoding; member points at the data member it maps to.
  std::string_view name;
  M R::*member;
  // When true, encoding leaves the key out while the member is an empty string or an absent
  // optional. Decoding ignores this flag.
  bool omit_empty;
};

// Compile-time tests that TypeName, DecodeValue, EncodeValue and IsEmptyValue use to pick a
// branch. Only std::optional matches here, and kIsMap below matches only std::map keyed by
// std::string.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;

// Builds a field that is always written on encoding, whatever its value. Both types are deduced
// from the member pointer, so table rows need no template arguments.
template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member) {
  return {name, member, false};
}

// Left out while empty: only texts and absent optionals can be.
template <class R, class M>
constexpr Field<R, M> Omit(std::string_view name, M R::*member) {
  // Stops an Omit on any other member type at compile time, because IsEmptyValue counts every
  // other type as never empty.
  static_assert(std::is_same_v<M, std::string> || kIsOptional<M>);
  return {name, member, true};
}

// Left undefined: a type can be encoded or decoded only once a specialization gives it kName, used
// in type names and error messages, and kFields, a tuple of Field values walked in order.
template <class R>
struct Table;

// Shared field list for argument records whose only field is FactoryID. The specializations below
// inherit kFields from it and add only their own kName.
template <class R>
struct FactoryOnly {
  static constexpr auto kFields = std::tuple{F("FactoryID", &R::FactoryID)};
};

template <>
struct Table<Empty> {
  static constexpr std::string_view kName = "Empty";
  // An empty tuple makes decoding ignore every key of the object, and encoding produces {}.
  static constexpr auto kFields = std::tuple<>{};
};
template <>
struct Table<PingArgs> {
  static constexpr std::string_view kName = "PingArgs";
  static constexpr auto kFields = std::tuple{F("Message", &PingArgs::Message)};
};
template <>
struct Table<InfoArgs> : FactoryOnly<InfoArgs> {
  static constexpr std::string_view kName = "InfoArgs";
};
template <>
struct Table<FiscalMemoryInfoArgs> : FactoryOnly<FiscalMemoryInfoArgs> {
  static constexpr std::string_view kName = "FiscalMemoryInfoArgs";
};
template <>
struct Table<CountArgs> : FactoryOnly<CountArgs> {
  static constexpr std::string_view kName = "CountArgs";
};
template <>
struct Table<GetLastRegisteredReceiptArgs> : FactoryOnly<GetLastRegisteredReceiptArgs> {
  static constexpr std::string_view kName = "GetLastRegisteredReceiptArgs";
};
template <>
struct Table<RescanReceiptsArgs> : FactoryOnly<RescanReceiptsArgs> {
  static constexpr std::string_view kName = "RescanReceiptsArgs";
};
template <>
struct Table<SendReceiptArgs> : FactoryOnly<SendReceiptArgs> {
  static constexpr std::string_view kName = "SendReceiptArgs";
};
template <>
struct Table<ZReportsStatsArgs> : FactoryOnly<ZReportsStatsArgs> {
  static constexpr std::string_view kName = "ZReportsStatsArgs";
};
template <>
struct Table<NumberArgs> {
  static constexpr std::string_view kName = "NumberArgs";
  static constexpr auto kFields =
      std::tuple{F("Number", &NumberArgs::Number), F("FactoryID", &NumberArgs::FactoryID)};
};
template <>
struct Table<DumpArgs> {
  static constexpr std::string_view kName = "DumpArgs";
  static constexpr auto kFields = std::tuple{F("Index", &DumpArgs::Index), F("FactoryID", &DumpArgs::FactoryID)};
};
template <>
struct Table<DumpIndexArgs> {
  static constexpr std::string_view kName = "DumpIndexArgs";
  static constexpr auto kFields =
      std::tuple{F("Offset", &DumpIndexArgs::Offset), F("FactoryID", &DumpIndexArgs::FactoryID)};
};
template <>
struct Table<ServerMessageArgs> {
  static constexpr std::string_view kName = "ServerMessageArgs";
  static constexpr auto kFields = std::tuple{F("ServerMessage", &ServerMessageArgs::ServerMessage),
                                             F("FactoryID", &ServerMessageArgs::FactoryID)};
};
template <>
struct Table<TimeArgs> {
  static constexpr std::string_view kName = "TimeArgs";
  static constexpr auto kFields = std::tuple{F("Time", &TimeArgs::Time), F("FactoryID", &TimeArgs::FactoryID)};
};
template <>
struct Table<LockArgs> {
  static constexpr std::string_view kName = "LockArgs";
  static constexpr auto kFields =
      std::tuple{F("Challenge", &LockArgs::Challenge), F("FactoryID", &LockArgs::FactoryID)};
};
template <>
struct Table<ConfigureArgs> {
  static constexpr std::string_view kName = "ConfigureArgs";
  static constexpr auto kFields = std::tuple{F("Config", &ConfigureArgs::Config), F("Type", &ConfigureArgs::Type),
                                             F("FactoryID", &ConfigureArgs::FactoryID)};
};
template <>
struct Table<ListFilesArg> {
  static constexpr std::string_view kName = "ListFilesArg";
  static constexpr auto kFields = std::tuple{F("TableName", &ListFilesArg::TableName)};
};
template <>
struct Table<SetFileStateArg> {
  static constexpr std::string_view kName = "SetFileStateArg";
  static constexpr auto kFields = std::tuple{F("TableName", &SetFileStateArg::TableName),
                                             F("RecID", &SetFileStateArg::RecID), F("State", &SetFileStateArg::State)};
};
template <>
struct Table<CommissionInfo> {
  static constexpr std::string_view kName = "CommissionInfo";
  static constexpr auto kFields = std::tuple{F("TIN", &CommissionInfo::TIN), F("PINFL", &CommissionInfo::PINFL)};
};
template <>
struct Table<ReceiptItem> {
  using R = ReceiptItem;
  static constexpr std::string_view kName = "ReceiptItem";
  // CommissionInfo is the only item key left out while empty. Every other key is written even when
  // its value is empty or zero.
  static constexpr auto kFields = std::tuple{
      F("Name", &R::Name),           F("Barcode", &R::Barcode),         F("Label", &R::Label),
      F("SPIC", &R::SPIC),           F("Units", &R::Units),             F("PackageCode", &R::PackageCode),
      F("OwnerType", &R::OwnerType), F("Price", &R::Price),             F("VATPercent", &R::VATPercent),
      F("VAT", &R::VAT),             F("Amount", &R::Amount),           F("Discount", &R::Discount),
      F("Other", &R::Other),         Omit("CommissionInfo", &R::CommissionInfo)};
};
template <>
struct Table<RefundInfo> {
  using R = RefundInfo;
  static constexpr std::string_view kName = "RefundInfo";
  static constexpr auto kFields = std::tuple{F("TerminalID", &R::TerminalID), F("ReceiptSeq", &R::ReceiptSeq),
                                             F("DateTime", &R::DateTime), F("FiscalSign", &R::FiscalSign)};
};
template <>
struct Table<Location> {
  static constexpr std::string_view kName = "Location";
  static constexpr auto kFields =
      std::tuple{F("Latitude", &Location::Latitude), F("Longitude", &Location::Longitude)};
};
template <>
struct Table<ExtraInfo> {
  using R = ExtraInfo;
  static constexpr std::string_view kName = "ExtraInfo";
  // Every ExtraInfo key is written even when empty. Only the presence of the whole ExtraInfo
  // inside Receipt is optional.
  static constexpr auto kFields = std::tuple{F("TIN", &R::TIN),
                                             F("PINFL", &R::PINFL),
                                             F("CarNumber", &R::CarNumber),
                                             F("PhoneNumber", &R::PhoneNumber),
                                             F("QRPaymentID", &R::QRPaymentID),
                                             F("QRPaymentProvider", &R::QRPaymentProvider),
                                             F("CashedOutFromCard", &R::CashedOutFromCard),
                                             F("PPTID", &R::PPTID),
                                             F("CardType", &R::CardType),
                                             F("Other", &R::Other)};
};
template <>
struct Table<Receipt> {
  using R = Receipt;
  static constexpr std::string_view kName = "Receipt";
  // Items, ReceivedCash, ReceivedCard and Time are always written. The four Omit fields disappear
  // from the encoded object while absent, and the static_assert in Omit holds them to strings or
  // optionals.
  static constexpr auto kFields = std::tuple{F("Items", &R::Items),
                                             F("ReceivedCash", &R::ReceivedCash),
                                             F("ReceivedCard", &R::ReceivedCard),
                                             Omit("OverwriteTotalVAT", &R::OverwriteTotalVAT),
                                             F("Time", &R::Time),
                                             Omit("RefundInfo", &R::RefundInfo),
                                             Omit("Location", &R::Location),
                                             Omit("ExtraInfo", &R::ExtraInfo)};
};
template <>
struct Table<SendFullReceiptArgs> {
  static constexpr std::string_view kName = "SendFullReceiptArgs";
  static constexpr auto kFields =
      std::tuple{F("Receipt", &SendFullReceiptArgs::Receipt), F("FactoryID", &SendFullReceiptArgs::FactoryID)};
};
template <>
struct Table<PingReply> {
  static constexpr std::string_view kName = "PingReply";
  static constexpr auto kFields =
      std::tuple{F("Message", &PingReply::Message), F("ApplicationVersion", &PingReply::ApplicationVersion)};
};
// The drive state heading both information replies.
template <class R>
constexpr auto DriveHead() {
  // Only AppletVersion here is always written; the other four keys are left out while empty.
  // tuple_cat in each reply's table puts these five fields before the reply's own.
  return std::tuple{Omit("TerminalID", &R::TerminalID), F("AppletVersion", &R::AppletVersion),
                    Omit("CurrentReceiptSeq", &R::CurrentReceiptSeq), Omit("CurrentTime", &R::CurrentTime),
                    Omit("FirstReceiptTime", &R::FirstReceiptTime)};
}
template <>
struct Table<InfoReply> {
  using R = InfoReply;
  static constexpr std::string_view kName = "InfoReply";
  // The order of the joined tuple is the order in which fields are assigned on encoding. On
  // decoding, it is the order in which names are tried against each key.
  static constexpr auto kFields = std::tuple_cat(
      DriveHead<R>(),
      std::tuple{F("ReceiptCount", &R::ReceiptCount), F("ReceiptMaxCount", &R::ReceiptMaxCount),
                 F("ZReportCount", &R::ZReportCount), F("ZReportMaxCount", &R::ZReportMaxCount),
                 F("AvailablePersistentMemory", &R::AvailablePersistentMemory),
                 F("AvailableResetMemory", &R::AvailableResetMemory),
                 F("AvailableDeselectMemory", &R::AvailableDeselectMemory)});
};
template <>
struct Table<FiscalMemoryInfoReply> {
  using R = FiscalMemoryInfoReply;
  static constexpr std::string_view kName = "FiscalMemoryInfoReply";
  static constexpr auto kFields = std::tuple_cat(
      DriveHead<R>(),
      std::tuple{F("AccumulatedSaleCash", &R::AccumulatedSaleCash),
                 F("AccumulatedRefundCash", &R::AccumulatedRefundCash),
                 F("AccumulatedSaleCard", &R::AccumulatedSaleCard),
                 F("AccumulatedRefundCard", &R::AccumulatedRefundCard),
                 F("AccumulatedSaleVAT", &R::AccumulatedSaleVAT),
                 F("AccumulatedRefundVAT", &R::AccumulatedRefundVAT)});
};
// Replies of one hexadecimal text and the applet version.
template <class R>
struct ReplyAndVersion {
  // Inherited by the InitilizeReply, ReceiptReply and ZReportReply tables, which add only their
  // names.
  static constexpr auto kFields = std::tuple{F("Reply", &R::Reply), F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<InitilizeReply> : ReplyAndVersion<InitilizeReply> {
  static constexpr std::string_view kName = "InitilizeReply";
};
template <>
struct Table<ReceiptReply> : ReplyAndVersion<ReceiptReply> {
  static constexpr std::string_view kName = "ReceiptReply";
};
template <>
struct Table<ZReportReply> : ReplyAndVersion<ZReportReply> {
  static constexpr std::string_view kName = "ZReportReply";
};
template <>
struct Table<EmtyReply> {
  static constexpr std::string_view kName = "EmtyReply";
  static constexpr auto kFields = std::tuple{F("AppletVersion", &EmtyReply::AppletVersion)};
};
template <>
struct Table<LockReply> {
  static constexpr std::string_view kName = "LockReply";
  static constexpr auto kFields =
      std::tuple{F("Challenge", &LockReply::Challenge), F("AppletVersion", &LockReply::AppletVersion)};
};
template <>
struct Table<ListFiscalDrivesReply> {
  static constexpr std::string_view kName = "ListFiscalDrivesReply";
  static constexpr auto kFields = std::tuple{F("FactoryID", &ListFiscalDrivesReply::FactoryID)};
};
template <>
struct Table<FilesCountReply> {
  static constexpr std::string_view kName = "FilesCountReply";
  static constexpr auto kFields =
      std::tuple{F("Count", &FilesCountReply::Count), F("TerminalID", &FilesCountReply::TerminalID)};
};
template <>
struct Table<ReceiptTableItem> {
  using R = ReceiptTableItem;
  static constexpr std::string_view kName = "ReceiptTableItem";
  // ReceiptTableItem and ZReportTableItem are the two row kinds decoded for a TableItem. Only the
  // Z-report table has a CloseTime key, and DecodeValue uses that key to tell them apart.
  static constexpr auto kFields =
      std::tuple{F("RecID", &R::RecID),           F("FactoryID", &R::FactoryID), F("TerminalID", &R::TerminalID),
                 F("ReceiptSeq", &R::ReceiptSeq), F("State", &R::State),         F("CreateTime", &R::CreateTime),
                 F("UpdateTime", &R::UpdateTime)};
};
template <>
struct Table<ZReportTableItem> {
  using R = ZReportTableItem;
  static constexpr std::string_view kName = "ZReportTableItem";
  static constexpr auto kFields =
      std::tuple{F("RecID", &R::RecID),         F("FactoryID", &R::FactoryID), F("TerminalID", &R::TerminalID),
                 F("CloseTime", &R::CloseTime), F("State", &R::State),         F("CreateTime", &R::CreateTime),
                 F("UpdateTime", &R::UpdateTime)};
};
template <>
struct Table<ListFilesReply> {
  static constexpr std::string_view kName = "ListFilesReply";
  // Files holds TableItem values, so each element passes through the CloseTime test in
  // DecodeValue.
  static constexpr auto kFields = std::tuple{F("Files", &ListFilesReply::Files)};
};
template <>
struct Table<SetFileStateReply> {
  static constexpr std::string_view kName = "SetFileStateReply";
  // Encodes as {} and accepts any object, ignoring its keys.
  static constexpr auto kFields = std::tuple<>{};
};
template <>
struct Table<SenderStatus> {
  using R = SenderStatus;
  static constexpr std::string_view kName = "SenderStatus";
  // LastOnlineTime is the only status key left out while empty.
  static constexpr auto kFields = std::tuple{F("LiveAddress", &R::LiveAddress),
                                             F("LastSendReceiveDuration", &R::LastSendReceiveDuration),
                                             Omit("LastOnlineTime", &R::LastOnlineTime),
                                             F("TotalFilesSent", &R::TotalFilesSent),
                                             F("FullReceiptFilesSent", &R::FullReceiptFilesSent),
                                             F("ReceiptFilesSent", &R::ReceiptFilesSent),
                                             F("AdvanceReceiptFilesSent", &R::AdvanceReceiptFilesSent),
                                             F("CreditReceiptFilesSent", &R::CreditReceiptFilesSent),
                                             F("EncodedFullReceiptBodyFilesSent", &R::EncodedFullReceiptBodyFilesSent),
                                             F("ZReportFilesSent", &R::ZReportFilesSent),
                                             F("TotalAckFilesReceived", &R::TotalAckFilesReceived)};
};
template <>
struct Table<DBStatus> {
  static constexpr std::string_view kName = "DBStatus";
  static constexpr auto kFields = std::tuple{F("ArchivedFiles", &DBStatus::ArchivedFiles)};
};
template <>
struct Table<StatusReply> {
  static constexpr std::string_view kName = "StatusReply";
  static constexpr auto kFields = std::tuple{F("StartTime", &StatusReply::StartTime),
                                             F("Sender", &StatusReply::Sender), F("DB", &StatusReply::DB)};
};
template <>
struct Table<ErrorRecord> {
  static constexpr std::string_view kName = "ErrorRecord";
  // These keys are lower case, unlike the other tables. Decoding still matches them in any case,
  // but encoding writes them exactly as given here.
  static constexpr auto kFields = std::tuple{F("code", &ErrorRecord::Code), F("message", &ErrorRecord::Message),
                                             F("data", &ErrorRecord::Data)};
};
template <>
struct Table<AckReply> {
  using R = AckReply;
  static constexpr std::string_view kName = "AckReply";
  static constexpr auto kFields = std::tuple{F("SuccessCount", &R::SuccessCount), F("ErrorCount", &R::ErrorCount),
                                             F("Errors", &R::Errors), F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<CountReply> {
  static constexpr std::string_view kName = "CountReply";
  static constexpr auto kFields =
      std::tuple{F("Count", &CountReply::Count), F("AppletVersion", &CountReply::AppletVersion)};
};
template <>
struct Table<ReceiptInfoReply> {
  using R = ReceiptInfoReply;
  static constexpr std::string_view kName = "ReceiptInfoReply";
  static constexpr auto kFields = std::tuple{F("TerminalID", &R::TerminalID),
                                             F("Number", &R::Number),
                                             F("Count", &R::Count),
                                             F("ReceiptSeq", &R::ReceiptSeq),
                                             F("TransactionTime", &R::TransactionTime),
                                             F("TotalVAT", &R::TotalVAT),
                                             F("TotalCard", &R::TotalCard),
                                             F("TotalCash", &R::TotalCash),
                                             F("Sale", &R::Sale),
                                             F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<RescanReceiptsReply> {
  static constexpr std::string_view kName = "RescanReceiptsReply";
  static constexpr auto kFields = std::tuple{F("FirstReceiptTime", &RescanReceiptsReply::FirstReceiptTime),
                                             F("AppletVersion", &RescanReceiptsReply::AppletVersion)};
};
template <>
struct Table<DumpReply> {
  static constexpr std::string_view kName = "DumpReply";
  static constexpr auto kFields =
      std::tuple{F("Dump", &DumpReply::Dump), F("AppletVersion", &DumpReply::AppletVersion)};
};
template <>
struct Table<SendFullReceiptReply> {
  using R = SendFullReceiptReply;
  static constexpr std::string_view kName = "SendFullReceiptReply";
  // QRCodeImage64 and FiscalSign are left out here while empty, whereas RegisterReceiptReply below
  // always writes both.
  static constexpr auto kFields =
      std::tuple{F("TerminalID", &R::TerminalID),         F("ReceiptSeq", &R::ReceiptSeq),
                 F("DateTime", &R::DateTime),             Omit("QRCodeImage64", &R::QRCodeImage64),
                 Omit("FiscalSign", &R::FiscalSign),      F("AppletVersion", &R::AppletVersion),
                 F("QRCodeURL", &R::QRCodeURL)};
};
template <>
struct Table<SendOtherReceiptReply> {
  using R = SendOtherReceiptReply;
  static constexpr std::string_view kName = "SendOtherReceiptReply";
  static constexpr auto kFields = std::tuple{F("TerminalID", &R::TerminalID), F("DateTime", &R::DateTime),
                                             F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<SendReceiptReply> {
  static constexpr std::string_view kName = "SendReceiptReply";
  static constexpr auto kFields = std::tuple{F("AppletVersion", &SendReceiptReply::AppletVersion),
                                             F("QueuedToSendCount", &SendReceiptReply::QueuedToSendCount)};
};
template <>
struct Table<ZReportInfoReply> {
  using R = ZReportInfoReply;
  static constexpr std::string_view kName = "ZReportInfoReply";
  static constexpr auto kFields = std::tuple{F("TerminalID", &R::TerminalID),
                                             F("Number", &R::Number),
                                             F("Count", &R::Count),
                                             F("CloseTime", &R::CloseTime),
                                             F("LastReceiptSeq", &R::LastReceiptSeq),
                                             F("FirstReceiptSeq", &R::FirstReceiptSeq),
                                             F("OpenTime", &R::OpenTime),
                                             F("TotalRefundVAT", &R::TotalRefundVAT),
                                             F("TotalRefundCard", &R::TotalRefundCard),
                                             F("TotalRefundCash", &R::TotalRefundCash),
                                             F("TotalRefundCount", &R::TotalRefundCount),
                                             F("TotalSaleVAT", &R::TotalSaleVAT),
                                             F("TotalSaleCard", &R::TotalSaleCard),
                                             F("TotalSaleCash", &R::TotalSaleCash),
                                             F("TotalSaleCount", &R::TotalSaleCount),
                                             F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<ZReportsStatsReply> {
  using R = ZReportsStatsReply;
  static constexpr std::string_view kName = "ZReportsStatsReply";
  static constexpr auto kFields = std::tuple{F("AppletVersion", &R::AppletVersion),
                                             F("TotalClosedZReportsCount", &R::TotalClosedZReportsCount),
                                             F("TotalClosedUnAckZReportsCount", &R::TotalClosedUnAckZReportsCount),
                                             F("LastUnAckZReportsNumbers", &R::LastUnAckZReportsNumbers)};
};
template <>
struct Table<CloseZReportReply> {
  using R = CloseZReportReply;
  static constexpr std::string_view kName = "CloseZReportReply";
  static constexpr auto kFields = std::tuple{F("UnsentZReportsCount", &R::UnsentZReportsCount),
                                             F("AwaitingToSendZReportsCount", &R::AwaitingToSendZReportsCount),
                                             F("ErrorsCount", &R::ErrorsCount), F("AppletVersion", &R::AppletVersion)};
};
template <>
struct Table<RegisterReceiptArgs> {
  static constexpr std::string_view kName = "RegisterReceiptArgs";
  static constexpr auto kFields =
      std::tuple{F("Receipt", &RegisterReceiptArgs::Receipt), F("FactoryID", &RegisterReceiptArgs::FactoryID)};
};
template <>
struct Table<RegisterReceiptReply> {
  using R = RegisterReceiptReply;
  static constexpr std::string_view kName = "RegisterReceiptReply";
  // Every field is written, empty or not, including QRCodeImage64 and FiscalSign.
  static constexpr auto kFields =
      std::tuple{F("TerminalID", &R::TerminalID),       F("ReceiptSeq", &R::ReceiptSeq),
                 F("Reply", &R::Reply),                 F("DateTime", &R::DateTime),
                 F("QRCodeImage64", &R::QRCodeImage64), F("FiscalSign", &R::FiscalSign),
                 F("AppletVersion", &R::AppletVersion), F("QRCodeURL", &R::QRCodeURL)};
};

// True for any type whose Table specialization has kFields. The last branches of TypeName,
// DecodeValue and EncodeValue assert it, so an unhandled member type fails to compile.
template <class T>
concept IsRecord = requires { Table<T>::kFields; };

// ---- Names of the kinds in decoding messages ----

template <class T>
std::string TypeName() {
  // Names a C++ type as Go would, for the messages built by Refuse. An optional is named by its
  // inner type. bool is tested before the integral branch because bool is integral. Integers give
  // their width in bits, so a 4-byte unsigned type gives uint32. std::vector<std::map<std::string,
  // int64_t>> gives []map[string]int64.
  if constexpr (kIsOptional<T>) {
    return TypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_unsigned_v<T> ? "uint" : "int") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, TableItem>) {
    return "interface {}";
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    static_assert(IsRecord<T>);
    // A nested record is named from its table, e.g. dto.ReceiptItem.
    return "dto." + std::string(Table<T>::kName);
  }
}

// ---- Decoding ----

// Where the decoder stands: the record being filled and the field path from the top.
struct Place {
  // kName of the innermost record being filled. DecodeRecord sets it and restores the outer name
  // on return.
  std::string_view record;
  // Keys from the top object down to the current field. The views point at the tables' static
  // names, so they outlive decoding. Array elements and map entries add no step, so every element
  // of Items reports the same path.
  std::vector<std::string_view> path;
};

// Describes what a JSON value holds, for the left part of an error message. All three number kinds
// give number; kinds not listed, such as binary, give value.
std::string KindWord(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

// Builds the decode error, joining the path with dots. With an empty path, as for a non-object top
// value, the message names only the Go value type. Example: a mismatched string under Price of an
// element of Receipt.Items, decoded from SendFullReceiptArgs, has record ReceiptItem and path
// Receipt.Items.Price, giving "json: cannot unmarshal string into Go struct field
// ReceiptItem.Receipt.Items.Price of type T", with T from TypeName. The joined path is also passed
// to DecodeError with the message.
errors::Error Refuse(const Place& at, std::string_view what, const std::string& type) {
  std::string field;
  for (auto name : at.path) {
    if (!field.empty()) field += '.';
    field += name;
  }
  std::string message = "json: cannot unmarshal " + std::string(what);
  if (field.empty()) {
    message += " into Go value of type " + type;
  } else {
    message += " into Go struct field " + std::string(at.record) + "." + field + " of type " + type;
  }
  return errors::Error(std::make_shared<DecodeError>(std::move(field), std::move(message)));
}

// Folds only ASCII A–Z to lower case, so factoryid matches FactoryID, while bytes outside ASCII
// must match exactly. Strings of different lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads "2006-01-02T15:04:05[.fraction](Z|+07:00)".
std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  // Index of the next unread character, advanced by the two helpers only when they succeed.
  size_t pos = 0;
  // Reads exactly n decimal digits into out. Running short or meeting a non-digit fails, so the
  // year needs all four digits and 2006-1-02 is refused.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  // The fixed head must match byte for byte, so a lower-case t or a space in place of T is
  // refused.
  int year, month, day, hour, minute, second;
  if (!(digits(4, year) && literal('-') && digits(2, month) && literal('-') && digits(2, day) && literal('T') &&
        digits(2, hour) && literal(':') && digits(2, minute) && literal(':') && digits(2, second))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // year_month_day::ok rejects impossible dates such as 2023-02-30. A leap second written as 60 is
  // refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Weights each fraction digit from tenths of a second downward: .25 gives 2×100000000 +
    // 5×10000000 = 250000000 ns. After nine digits scale reaches zero, so further digits are
    // accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  // Z means an offset of zero, so nothing more is read.
  if (literal('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!(digits(2, oh) && literal(':') && digits(2, om)) || oh > 23 || om > 59) return std::nullopt;
    // Offset in seconds east of UTC: +05:30 gives 19800 and -01:00 gives -3600.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset from the wall-clock fields gives UTC: 2006-01-02T15:04:05+07:00 becomes
  // 08:04:05 UTC on the same day.
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) - std::chrono::seconds(offset);
  // The nanoseconds are cast to the system clock's own duration, so on a clock coarser than a
  // nanosecond the extra precision is truncated.
  return std::chrono::time_point_cast<TimePoint::duration>(local) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// Declared ahead because DecodeRecord and DecodeValue call each other for nested records.
template <class T>
errors::Error DecodeValue(const Json& j, T& out, Place& at);

template <class R>
errors::Error DecodeRecord(const Json& j, R& out, Place& at) {
  // Saved so the caller's record name is back in place after this record, and a later error in the
  // caller names the right record.
  const std::string_view outer = at.record;
  errors::Error err;
  // Keys are taken in the JSON object's iteration order. A key that matches no field is skipped
  // without error, and a field whose key is missing keeps the value it already had in out.
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    // Names this record in any error raised while its fields decode. A nested DecodeRecord
    // restores this name when it returns.
    at.record = Table<R>::kName;
    // The && runs the comma chain only on a match: push the name on the path, decode into that
    // member, pop the name, then yield true, which ends the ||. err is assigned only on a match,
    // so it stays null for unknown keys.
    std::apply(
        [&](const auto&... f) {
          // The first field whose name matches takes the value.
          (void)((EqualFoldASCII(key, f.name) &&
                  (at.path.push_back(f.name), err = DecodeValue(item.value(), out.*(f.member), at),
                   at.path.pop_back(), true)) ||
                 ...);
        },
        Table<R>::kFields);
    // The first failing field ends decoding. Fields already filled stay set in out, but every
    // caller in this file discards out on error.
    if (err) break;
  }
  at.record = outer;
  return err;
}

// Accepts only JSON integers whose value fits T. For uint8_t, 200 fits, while 300 and -1 are
// refused as "number 300" and "number -1". 3.0 is parsed as a float and refused as "number 3.0"
// even though it is whole. A string gives the kind word instead.
template <class T>
errors::Error DecodeInteger(const Json& j, T& out, const Place& at) {
  using Limits = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<T>(v);
      return nullptr;
    }
  } else if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    // Non-negative values are compared as unsigned, so checking a large int64 against an unsigned
    // T cannot overflow. A negative value fits only a signed T and only down to its minimum.
    const bool fits = v >= 0 ? static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max())
                             : std::is_signed_v<T> && v >= static_cast<int64_t>(Limits::min());
    if (fits) {
      out = static_cast<T>(v);
      return nullptr;
    }
  } else if (!j.is_number_float()) {
    return Refuse(at, KindWord(j), TypeName<T>());
  }
  return Refuse(at, "number " + j.dump(), TypeName<T>());
}

template <class T>
errors::Error DecodeValue(const Json& j, T& out, Place& at) {
  if constexpr (kIsOptional<T>) {
    // null clears the optional. Any other value is decoded into a fresh inner value and stored
    // only if that succeeds, so a failure leaves the optional as it was.
    if (j.is_null()) {
      out.reset();
      return nullptr;
    }
    typename T::value_type v{};
    if (auto err = DecodeValue(j, v, at)) return err;
    out = std::move(v);
    return nullptr;
  } else {
    if (j.is_null()) {
      // As a missing key for plain values; a list or map is emptied.
      if constexpr (kIsVector<T> || kIsMap<T>) out.clear();
      return nullptr;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Refuse(at, KindWord(j), TypeName<T>());
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Refuse(at, KindWord(j), TypeName<T>());
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      // Any JSON number, integer or float, is accepted for a double.
      if (!j.is_number()) return Refuse(at, KindWord(j), TypeName<T>());
      out = j.get<double>();
    } else if constexpr (std::is_integral_v<T>) {
      // Integer members of any width and signedness are range-checked in DecodeInteger.
      return DecodeInteger(j, out, at);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      if (!j.is_string()) return Refuse(at, KindWord(j), TypeName<T>());
      auto t = ParseRFC3339(j.get_ref<const std::string&>());
      // The refused text follows "string " in the message, quoted by fmt::Quote.
      if (!t) return Refuse(at, "string " + fmt::Quote(j.get_ref<const std::string&>()), TypeName<T>());
      out = *t;
    } else if constexpr (kIsVector<T>) {
      using E = typename T::value_type;
      if (!j.is_array()) return Refuse(at, KindWord(j), TypeName<T>());
      // Filled as a local list and moved in only after every element decodes, so an error leaves
      // out unchanged.
      T list;
      list.reserve(j.size());
      for (const auto& element : j) {
        if constexpr (IsRecord<E> || std::is_same_v<E, TableItem>) {
          // A null element of a record or TableItem list is refused. A null element of a scalar
          // list decodes as a default value instead.
          if (element.is_null()) return Refuse(at, "null", TypeName<E>());
        }
        E v{};
        if (auto err = DecodeValue(element, v, at)) return err;
        list.push_back(std::move(v));
      }
      out = std::move(list);
    } else if constexpr (kIsMap<T>) {
      if (!j.is_object()) return Refuse(at, KindWord(j), TypeName<T>());
      // Each value is decoded in turn, and a failure in any one discards the whole map. Keys are
      // copied as given, with no case folding.
      T map;
      for (const auto& item : j.items()) {
        typename T::mapped_type v{};
        if (auto err = DecodeValue(item.value(), v, at)) return err;
        map[item.key()] = std::move(v);
      }
      out = std::move(map);
    } else if constexpr (std::is_same_v<T, TableItem>) {
      // A Z-report row is told from a receipt row by its close time.
      if (!j.is_object()) return Refuse(at, KindWord(j), TypeName<T>());
      // Any key folding equal to CloseTime, whatever its value, selects the Z-report row;
      // otherwise the object is read as a receipt row.
      bool zreport = false;
      for (const auto& item : j.items()) zreport = zreport || EqualFoldASCII(item.key(), "CloseTime");
      if (zreport) {
        ZReportTableItem v;
        if (auto err = DecodeRecord(j, v, at)) return err;
        out = std::move(v);
      } else {
        ReceiptTableItem v;
        if (auto err = DecodeRecord(j, v, at)) return err;
        out = std::move(v);
      }
    } else {
      static_assert(IsRecord<T>);
      // Starts from a value-initialized T, so keys absent from the JSON leave members at their
      // defaults rather than at out's old values.
      if (!j.is_object()) return Refuse(at, KindWord(j), TypeName<T>());
      T v{};
      if (auto err = DecodeRecord(j, v, at)) return err;
      out = std::move(v);
    }
    return nullptr;
  }
}

// ---- Encoding ----

// RFC 3339 in local time, the fraction of the second cut after its last non-zero digit.
std::string TimeText(TimePoint t) {
  // Uses floor rather than a truncating cast, so for times before the epoch the leftover fraction
  // stays non-negative.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
  std::string text = timetext::RFC3339(whole);
  if (nanos == 0) return text;
  // Sixteen bytes hold the dot, nine digits and the terminator.
  char fraction[16];
  // Zero-padded to nine digits so the fraction's leading zeros survive: 5000000 ns prints as
  // .005000000 and is cut to .005.
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  std::string_view cut(fraction);
  cut = cut.substr(0, cut.find_last_not_of('0') + 1);
  const size_t at = text.find('T');
  // The fraction goes right after hh:mm:ss, nine characters past T. If the text has no T or is too
  // short, the whole-second text is returned as it is.
  if (at == std::string::npos || at + 9 > text.size()) return text;
  text.insert(at + 9, cut);
  return text;
}

// Whole fractions are written without a decimal point, as integers are.
Json FloatJson(double v) {
  // 3.0 is written as the integer 3, while 2.5 stays a float. Values of about 9.2e18 or more, NaN
  // and infinities keep the double form, because casting them to int64_t would go out of range.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  return v;
}

// Used only for Omit fields, whose types the static_assert in Omit limits to the two cases that
// can be empty. Every other type counts as non-empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return false;
  }
}

// Declared ahead because EncodeRecord and EncodeValue call each other.
template <class T>
Json EncodeValue(const T& v);

template <class R>
Json EncodeRecord(const R& r) {
  Json out = Json::object();
  // Each field is either skipped, when marked Omit and empty, or assigned under its name. An
  // absent optional not marked Omit is written as null.
  std::apply(
      [&](const auto&... f) {
        ((f.omit_empty && IsEmptyValue(r.*(f.member)) ? void()
                                                       : void(out[std::string(f.name)] = EncodeValue(r.*(f.member)))),
         ...);
      },
      Table<R>::kFields);
  return out;
}

template <class T>
Json EncodeValue(const T& v) {
  // An absent optional gives JSON null, and a present one is encoded as its inner value.
  if constexpr (kIsOptional<T>) {
    if (!v) return nullptr;
    return EncodeValue(*v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    return FloatJson(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return TimeText(v);
  } else if constexpr (kIsVector<T>) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(EncodeValue(e));
    return out;
  } else if constexpr (kIsMap<T>) {
    Json out = Json::object();
    for (const auto& [key, value] : v) out[key] = EncodeValue(value);
    return out;
  } else if constexpr (std::is_same_v<T, TableItem>) {
    // A TableItem is encoded as whichever row it holds, with no marker of its kind. Decoding tells
    // the two apart by the CloseTime key.
    return std::visit([](const auto& row) { return EncodeRecord(row); }, v);
  } else {
    static_assert(IsRecord<T>);
    return EncodeRecord(v);
  }
}

}  // namespace

// A null params yields a value-initialized T with no error. Anything other than an object is
// refused with an empty path; an array, for instance, gives "json: cannot unmarshal array into Go
// value of type dto.PingArgs".
template <class T>
errors::Result<T> Decode(const Json& params) {
  try {
    T out{};
    if (params.is_null()) return out;
    Place at;
    if (!params.is_object()) return tl::unexpected(Refuse(at, KindWord(params), TypeName<T>()));
    if (auto err = DecodeRecord(params, out, at)) return tl::unexpected(err);
    return out;
  } catch (const std::exception& e) {
    return tl::unexpected(errors::Error(std::make_shared<DecodeError>("", std::string("json: ") + e.what())));
  }
}

template <class T>
Json Encode(const T& record) {
  try {
    return EncodeRecord(record);
  } catch (const std::exception&) {
    // Only an exhausted heap gets here.
    return nullptr;
  }
}

std::string Dump(const Json& value) {
  try {
    // Produces compact output (indent -1) and keeps non-ASCII characters unescaped. Invalid UTF-8
    // in strings is replaced by U+FFFD instead of throwing, and any other exception gives the text
    // null.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

// Explicitly instantiates Decode and Encode for a record, so callers in other files can link
// against them. A record with a Table but no line below has neither function.
#define VARKOLL_DTO_RECORD(T)                                                  \
  template errors::Result<T> Decode<T>(const Json& params); \
  template Json Encode<T>(const T& record);

VARKOLL_DTO_RECORD(Empty)
VARKOLL_DTO_RECORD(PingArgs)
VARKOLL_DTO_RECORD(InfoArgs)
VARKOLL_DTO_RECORD(FiscalMemoryInfoArgs)
VARKOLL_DTO_RECORD(CountArgs)
VARKOLL_DTO_RECORD(GetLastRegisteredReceiptArgs)
VARKOLL_DTO_RECORD(RescanReceiptsArgs)
VARKOLL_DTO_RECORD(SendReceiptArgs)
VARKOLL_DTO_RECORD(ZReportsStatsArgs)
VARKOLL_DTO_RECORD(NumberArgs)
VARKOLL_DTO_RECORD(DumpArgs)
VARKOLL_DTO_RECORD(DumpIndexArgs)
VARKOLL_DTO_RECORD(ServerMessageArgs)
VARKOLL_DTO_RECORD(TimeArgs)
VARKOLL_DTO_RECORD(LockArgs)
VARKOLL_DTO_RECORD(ConfigureArgs)
VARKOLL_DTO_RECORD(ListFilesArg)
VARKOLL_DTO_RECORD(SetFileStateArg)
VARKOLL_DTO_RECORD(CommissionInfo)
VARKOLL_DTO_RECORD(ReceiptItem)
VARKOLL_DTO_RECORD(RefundInfo)
VARKOLL_DTO_RECORD(Location)
VARKOLL_DTO_RECORD(ExtraInfo)
VARKOLL_DTO_RECORD(Receipt)
VARKOLL_DTO_RECORD(SendFullReceiptArgs)
VARKOLL_DTO_RECORD(PingReply)
VARKOLL_DTO_RECORD(InfoReply)
VARKOLL_DTO_RECORD(FiscalMemoryInfoReply)
VARKOLL_DTO_RECORD(InitilizeReply)
VARKOLL_DTO_RECORD(EmtyReply)
VARKOLL_DTO_RECORD(LockReply)
VARKOLL_DTO_RECORD(ListFiscalDrivesReply)
VARKOLL_DTO_RECORD(FilesCountReply)
VARKOLL_DTO_RECORD(ListFilesReply)
VARKOLL_DTO_RECORD(ReceiptTableItem)
VARKOLL_DTO_RECORD(ZReportTableItem)
VARKOLL_DTO_RECORD(SetFileStateReply)
VARKOLL_DTO_RECORD(StatusReply)
VARKOLL_DTO_RECORD(SenderStatus)
VARKOLL_DTO_RECORD(DBStatus)
VARKOLL_DTO_RECORD(ErrorRecord)
VARKOLL_DTO_RECORD(AckReply)
VARKOLL_DTO_RECORD(CountReply)
VARKOLL_DTO_RECORD(ReceiptInfoReply)
VARKOLL_DTO_RECORD(ReceiptReply)
VARKOLL_DTO_RECORD(RescanReceiptsReply)
VARKOLL_DTO_RECORD(DumpReply)
VARKOLL_DTO_RECORD(SendFullReceiptReply)
VARKOLL_DTO_RECORD(SendOtherReceiptReply)
VARKOLL_DTO_RECORD(SendReceiptReply)
VARKOLL_DTO_RECORD(ZReportInfoReply)
VARKOLL_DTO_RECORD(ZReportReply)
VARKOLL_DTO_RECORD(ZReportsStatsReply)
VARKOLL_DTO_RECORD(CloseZReportReply)
VARKOLL_DTO_RECORD(RegisterReceiptArgs)
VARKOLL_DTO_RECORD(RegisterReceiptReply)

}  // namespace varkoll::dto
