/*
 * Tests the mapping between JSON values and the dto records in both directions. Decode<T> reads a
 * parsed Json value into a record, matching keys to fields regardless of letter case and checking
 * each number against its field's width and sign. Its failures are a DecodeError that names the
 * dotted field path. Encode turns a record into a Json value whose keys follow field order, and
 * Dump prints it as compact text. Times are printed in the process's local zone, so each encode
 * case pins TZ before its record is built.
 */
#include "dto/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace varkoll::dto {
namespace {

// Decodes params into T and gives the record's JSON text, or "error <field>: <message>".
template <class T>
std::string DecodeText(const std::string& params) {
  // Decoding and then re-encoding shows the record in canonical form: keys take the field's own
  // spelling, unknown keys vanish and empty fields follow the encoder's rules.
  auto r = Decode<T>(Json::parse(params));
  if (!r) {
    // Any failure that is not a DecodeError gets its own prefix, so it can never equal an expected
    // decode message.
    const auto* e = errors::As<DecodeError>(r.error());
    if (e == nullptr) return "error of another type: " + r.error().Text();
    return "error " + e->Field() + ": " + e->Message();
  }
  return Dump(Encode(*r));
}

struct DecodeCase {
  const char* name;
  // Holds a DecodeText instantiation for one record type, which lets a single table mix many
  // record types.
  std::function<std::string(const std::string&)> decode;
  std::string params;
  std::string want;
};

// When several keys differ only in case, the one written last fills the field. Null and missing
// keys both leave the zero value, and params of null decode as an empty record.
TEST(Decode, Cases) {
  // Bounds follow the field types. Type holds 0 to 255, so 256 fails; Number holds 0 to 65535, so
  // 70000 and -1 fail; SuccessCount holds -2147483648 to 2147483647, so 2147483648 fails.
  // 18446744073709551615 is the largest 64-bit value, and one more is reported as
  // 1.8446744073709552e+19. A number written with a fraction or exponent is refused even when
  // whole, and 1e2 is reported as 100.0.
  const DecodeCase cases[] = {
      {"exact keys", DecodeText<NumberArgs>, R"({"Number":7,"FactoryID":"ab"})", R"({"Number":7,"FactoryID":"ab"})"},
      {"keys in any letter case", DecodeText<NumberArgs>, R"({"nUMBER":65535,"factoryid":"AB"})",
       R"({"Number":65535,"FactoryID":"AB"})"},
      {"the last key naming a field wins", DecodeText<PingArgs>, R"({"Message":"a","MESSAGE":"b"})",
       R"({"Message":"b"})"},
      {"unknown keys ignored", DecodeText<PingArgs>, R"({"Message":"x","Other":1,"Deep":{"a":[1,{"b":null}]}})",
       R"({"Message":"x"})"},
      {"null leaves a field empty", DecodeText<ConfigureArgs>, R"({"Config":null,"Type":null,"FactoryID":null})",
       R"({"Config":"","Type":0,"FactoryID":""})"},
      {"missing keys leave fields empty", DecodeText<ConfigureArgs>, R"({})",
       R"({"Config":"","Type":0,"FactoryID":""})"},
      {"null params are an empty record", DecodeText<PingArgs>, "null", R"({"Message":""})"},
      {"largest byte", DecodeText<ConfigureArgs>, R"({"Type":255})", R"({"Config":"","Type":255,"FactoryID":""})"},
      {"Type 256 does not fit a byte", DecodeText<ConfigureArgs>, R"({"Type":256})",
       "error Type: json: cannot unmarshal number 256 into Go struct field ConfigureArgs.Type of type uint8"},
      {"Number 70000 does not fit 16 bits", DecodeText<NumberArgs>, R"({"number":70000})",
       "error Number: json: cannot unmarshal number 70000 into Go struct field NumberArgs.Number of type uint16"},
      {"1.0 is no whole number", DecodeText<DumpArgs>, R"({"Index":1.0})",
       "error Index: json: cannot unmarshal number 1.0 into Go struct field DumpArgs.Index of type uint16"},
      {"1e2 is no whole number", DecodeText<DumpIndexArgs>, R"({"Offset":1e2})",
       "error Offset: json: cannot unmarshal number 100.0 into Go struct field DumpIndexArgs.Offset of type uint16"},
      {"-1 into an unsigned field", DecodeText<NumberArgs>, R"({"Number":-1})",
       "error Number: json: cannot unmarshal number -1 into Go struct field NumberArgs.Number of type uint16"},
      {"largest 64-bit number", DecodeText<Receipt>, R"({"ReceivedCash":18446744073709551615})",
       R"({"Items":null,"ReceivedCash":18446744073709551615,"ReceivedCard":0,"Time":""})"},
      {"2^64 does not fit 64 bits", DecodeText<Receipt>, R"({"ReceivedCard":18446744073709551616})",
       "error ReceivedCard: json: cannot unmarshal number 1.8446744073709552e+19 into Go struct field "
       "Receipt.ReceivedCard of type uint64"},
      {"signed field takes a negative number", DecodeText<AckReply>, R"({"ErrorCount":-2147483648})",
       R"({"SuccessCount":0,"ErrorCount":-2147483648,"Errors":null,"AppletVersion":""})"},
      {"signed field bounded", DecodeText<AckReply>, R"({"SuccessCount":2147483648})",
       "error SuccessCount: json: cannot unmarshal number 2147483648 into Go struct field AckReply.SuccessCount "
       "of type int32"},
      {"text for a number", DecodeText<NumberArgs>, R"({"Number":"7"})",
       "error Number: json: cannot unmarshal string into Go struct field NumberArgs.Number of type uint16"},
      {"number for a text", DecodeText<PingArgs>, R"({"message":5})",
       "error Message: json: cannot unmarshal number into Go struct field PingArgs.Message of type string"},
      {"object for a text", DecodeText<TimeArgs>, R"({"Time":{}})",
       "error Time: json: cannot unmarshal object into Go struct field TimeArgs.Time of type string"},
      {"number for a flag", DecodeText<ReceiptInfoReply>, R"({"Sale":1})",
       "error Sale: json: cannot unmarshal number into Go struct field ReceiptInfoReply.Sale of type bool"},
      {"params that are a list", DecodeText<PingArgs>, R"([{"Message":"a"}])",
       "error : json: cannot unmarshal array into Go value of type dto.PingArgs"},
      {"params that are a text", DecodeText<InfoArgs>, R"("x")",
       "error : json: cannot unmarshal string into Go value of type dto.InfoArgs"},
      {"nested record of another kind", DecodeText<SendFullReceiptArgs>, R"({"Receipt":[]})",
       "error Receipt: json: cannot unmarshal array into Go struct field SendFullReceiptArgs.Receipt of type "
       "dto.Receipt"},
      {"field deep inside names its whole path", DecodeText<SendFullReceiptArgs>,
       R"({"receipt":{"items":[{"Name":"a"},{"price":"x"}]}})",
       "error Receipt.Items.Price: json: cannot unmarshal string into Go struct field ReceiptItem.Receipt.Items.Price "
       "of type uint64"},
      {"null item refused", DecodeText<SendFullReceiptArgs>, R"({"Receipt":{"Items":[null]}})",
       "error Receipt.Items: json: cannot unmarshal null into Go struct field Receipt.Receipt.Items of type dto.ReceiptItem"},
      {"list of another kind", DecodeText<Receipt>, R"({"Items":{}})",
       "error Items: json: cannot unmarshal object into Go struct field Receipt.Items of type []dto.ReceiptItem"},
      {"OwnerType 256 does not fit a byte", DecodeText<ReceiptItem>, R"({"OwnerType":256})",
       "error OwnerType: json: cannot unmarshal number 256 into Go struct field ReceiptItem.OwnerType of type uint8"},
      {"whole receipt", DecodeText<SendFullReceiptArgs>,
       R"({"Receipt":{"Items":[{"Name":"Tea","Units":1,"OwnerType":0,"Price":1500,"VATPercent":12,
           "Amount":2000,"CommissionInfo":{"TIN":"123","PINFL":""}}],"ReceivedCash":3000,"OverwriteTotalVAT":0,
           "Time":"2026-12-15 10:00:00","RefundInfo":{"TerminalID":"UZ123456789012","ReceiptSeq":"42",
           "DateTime":"20261214100000","FiscalSign":"123456789012"},"Location":{"Latitude":41.311,"Longitude":69},
           "ExtraInfo":{"QRPaymentProvider":65535,"CardType":2,"Other":"x"}},"FactoryID":""})",
       R"({"Receipt":{"Items":[{"Name":"Tea","Barcode":"","Label":"","SPIC":"","Units":1,"PackageCode":"",)"
       R"("OwnerType":0,"Price":1500,"VATPercent":12,"VAT":0,"Amount":2000,"Discount":0,"Other":0,)"
       R"("CommissionInfo":{"TIN":"123","PINFL":""}}],"ReceivedCash":3000,"ReceivedCard":0,"OverwriteTotalVAT":0,)"
       R"("Time":"2026-12-15 10:00:00","RefundInfo":{"TerminalID":"UZ123456789012","ReceiptSeq":"42",)"
       R"("DateTime":"20261214100000","FiscalSign":"123456789012"},"Location":{"Latitude":41.311,"Longitude":69},)"
       R"("ExtraInfo":{"TIN":"","PINFL":"","CarNumber":"","PhoneNumber":"","QRPaymentID":"",)"
       R"("QRPaymentProvider":65535,"CashedOutFromCard":0,"PPTID":"","CardType":2,"Other":"x"}},"FactoryID":""})"},
      {"null nested record and optional number stay absent", DecodeText<Receipt>,
       R"({"RefundInfo":null,"OverwriteTotalVAT":null,"Items":[]})",
       R"({"Items":[],"ReceivedCash":0,"ReceivedCard":0,"Time":""})"},
      {"map values bounded", DecodeText<FilesCountReply>, R"({"TerminalID":{"UZ1":4294967296}})",
       "error TerminalID: json: cannot unmarshal number 4294967296 into Go struct field FilesCountReply.TerminalID "
       "of type uint32"},
      {"file rows told apart by their close time", DecodeText<ListFilesReply>,
       R"({"Files":[{"RecID":"1","ReceiptSeq":"5"},{"recid":"2","closetime":"t"}]})",
       R"({"Files":[{"RecID":"1","FactoryID":"","TerminalID":"","ReceiptSeq":"5","State":"","CreateTime":"",)"
       R"("UpdateTime":""},{"RecID":"2","FactoryID":"","TerminalID":"","CloseTime":"t","State":"","CreateTime":"",)"
       R"("UpdateTime":""}]})"},
      {"error records inside a reply", DecodeText<AckReply>,
       R"({"Errors":[{"code":36893,"message":"m","data":null},{"Code":-1,"data":"d"}]})",
       R"({"SuccessCount":0,"ErrorCount":0,"Errors":[{"code":36893,"message":"m","data":null},)"
       R"({"code":-1,"message":"","data":"d"}],"AppletVersion":""})"},
  };
  // Errors inside nested records name the path by field names only, skipping list indexes, so a
  // bad Price in the second item gives Receipt.Items.Price. A mismatch of the whole params gives
  // an empty field. A file row with a close time decodes as a Z report row and one without as a
  // receipt row. Error records keep their lower-case keys and a null or text data.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.params), c.want) << c.name;
  }
}


// Every record as the service writes it when nothing was filled: keys in field order, empty
// texts "", numbers 0, absent records and never-filled lists null, fields marked so left out.
TEST(Encode, EmptyRecords) {
  // FilesCountReply's TerminalID is an optional map, so it prints null until emplaced. The eight
  // SenderStatus maps print {} even when never filled. ReceiptItem's OwnerType is an optional
  // number that prints null, while its unset CommissionInfo is dropped entirely.
  const std::pair<std::string, std::string> cases[] = {
      {Dump(Encode(Empty{})), "{}"},
      {Dump(Encode(PingArgs{})), R"({"Message":""})"},
      {Dump(Encode(InfoArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(FiscalMemoryInfoArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(CountArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(GetLastRegisteredReceiptArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(RescanReceiptsArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(SendReceiptArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(ZReportsStatsArgs{})), R"({"FactoryID":""})"},
      {Dump(Encode(NumberArgs{})), R"({"Number":0,"FactoryID":""})"},
      {Dump(Encode(DumpArgs{})), R"({"Index":0,"FactoryID":""})"},
      {Dump(Encode(DumpIndexArgs{})), R"({"Offset":0,"FactoryID":""})"},
      {Dump(Encode(ServerMessageArgs{})), R"({"ServerMessage":"","FactoryID":""})"},
      {Dump(Encode(TimeArgs{})), R"({"Time":"","FactoryID":""})"},
      {Dump(Encode(LockArgs{})), R"({"Challenge":"","FactoryID":""})"},
      {Dump(Encode(ConfigureArgs{})), R"({"Config":"","Type":0,"FactoryID":""})"},
      {Dump(Encode(ListFilesArg{})), R"({"TableName":""})"},
      {Dump(Encode(SetFileStateArg{})), R"({"TableName":"","RecID":"","State":""})"},
      {Dump(Encode(SendFullReceiptArgs{})), R"({"Receipt":null,"FactoryID":""})"},
      {Dump(Encode(Receipt{})), R"({"Items":null,"ReceivedCash":0,"ReceivedCard":0,"Time":""})"},
      {Dump(Encode(ReceiptItem{})),
       R"({"Name":"","Barcode":"","Label":"","SPIC":"","Units":0,"PackageCode":"","OwnerType":null,"Price":0,)"
       R"("VATPercent":0,"VAT":0,"Amount":0,"Discount":0,"Other":0})"},
      {Dump(Encode(CommissionInfo{})), R"({"TIN":"","PINFL":""})"},
      {Dump(Encode(RefundInfo{})), R"({"TerminalID":"","ReceiptSeq":"","DateTime":"","FiscalSign":""})"},
      {Dump(Encode(Location{})), R"({"Latitude":0,"Longitude":0})"},
      {Dump(Encode(ExtraInfo{})),
       R"({"TIN":"","PINFL":"","CarNumber":"","PhoneNumber":"","QRPaymentID":"","QRPaymentProvider":0,)"
       R"("CashedOutFromCard":0,"PPTID":"","CardType":0,"Other":""})"},
      {Dump(Encode(PingReply{})), R"({"Message":"","ApplicationVersion":""})"},
      {Dump(Encode(InfoReply{})),
       R"({"AppletVersion":"","ReceiptCount":0,"ReceiptMaxCount":0,"ZReportCount":0,"ZReportMaxCount":0,)"
       R"("AvailablePersistentMemory":0,"AvailableResetMemory":0,"AvailableDeselectMemory":0})"},
      {Dump(Encode(FiscalMemoryInfoReply{})),
       R"({"AppletVersion":"","AccumulatedSaleCash":0,"AccumulatedRefundCash":0,"AccumulatedSaleCard":0,)"
       R"("AccumulatedRefundCard":0,"AccumulatedSaleVAT":0,"AccumulatedRefundVAT":0})"},
      {Dump(Encode(InitilizeReply{})), R"({"Reply":"","AppletVersion":""})"},
      {Dump(Encode(EmtyReply{})), R"({"AppletVersion":""})"},
      {Dump(Encode(LockReply{})), R"({"Challenge":"","AppletVersion":""})"},
      {Dump(Encode(ListFiscalDrivesReply{})), R"({"FactoryID":null})"},
      {Dump(Encode(FilesCountReply{})), R"({"Count":0,"TerminalID":null})"},
      {Dump(Encode(ListFilesReply{})), R"({"Files":null})"},
      {Dump(Encode(ReceiptTableItem{})),
       R"({"RecID":"","FactoryID":"","TerminalID":"","ReceiptSeq":"","State":"","CreateTime":"","UpdateTime":""})"},
      {Dump(Encode(ZReportTableItem{})),
       R"({"RecID":"","FactoryID":"","TerminalID":"","CloseTime":"","State":"","CreateTime":"","UpdateTime":""})"},
      {Dump(Encode(SetFileStateReply{})), "{}"},
      {Dump(Encode(StatusReply{})), R"({"StartTime":"","Sender":null,"DB":null})"},
      {Dump(Encode(SenderStatus{})),
       R"({"LiveAddress":"","LastSendReceiveDuration":"","TotalFilesSent":{},"FullReceiptFilesSent":{},)"
       R"("ReceiptFilesSent":{},"AdvanceReceiptFilesSent":{},"CreditReceiptFilesSent":{},)"
       R"("EncodedFullReceiptBodyFilesSent":{},"ZReportFilesSent":{},"TotalAckFilesReceived":{}})"},
      {Dump(Encode(DBStatus{})), R"({"ArchivedFiles":null})"},
      {Dump(Encode(ErrorRecord{})), R"({"code":0,"message":"","data":null})"},
      {Dump(Encode(AckReply{})), R"({"SuccessCount":0,"ErrorCount":0,"Errors":null,"AppletVersion":""})"},
      {Dump(Encode(CountReply{})), R"({"Count":0,"AppletVersion":""})"},
      {Dump(Encode(ReceiptInfoReply{})),
       R"({"TerminalID":"","Number":0,"Count":0,"ReceiptSeq":"","TransactionTime":"","TotalVAT":0,"TotalCard":0,)"
       R"("TotalCash":0,"Sale":false,"AppletVersion":""})"},
      {Dump(Encode(ReceiptReply{})), R"({"Reply":"","AppletVersion":""})"},
      {Dump(Encode(RescanReceiptsReply{})), R"({"FirstReceiptTime":"","AppletVersion":""})"},
      {Dump(Encode(DumpReply{})), R"({"Dump":"","AppletVersion":""})"},
      {Dump(Encode(SendFullReceiptReply{})),
       R"({"TerminalID":"","ReceiptSeq":"","DateTime":"","AppletVersion":"","QRCodeURL":""})"},
      {Dump(Encode(SendOtherReceiptReply{})), R"({"TerminalID":"","DateTime":"","AppletVersion":""})"},
      {Dump(Encode(SendReceiptReply{})), R"({"AppletVersion":"","QueuedToSendCount":0})"},
      {Dump(Encode(ZReportInfoReply{})),
       R"({"TerminalID":"","Number":0,"Count":0,"CloseTime":"","LastReceiptSeq":"","FirstReceiptSeq":"",)"
       R"("OpenTime":"","TotalRefundVAT":0,"TotalRefundCard":0,"TotalRefundCash":0,"TotalRefundCount":0,)"
       R"("TotalSaleVAT":0,"TotalSaleCard":0,"TotalSaleCash":0,"TotalSaleCount":0,"AppletVersion":""})"},
      {Dump(Encode(ZReportReply{})), R"({"Reply":"","AppletVersion":""})"},
      {Dump(Encode(ZReportsStatsReply{})),
       R"({"AppletVersion":"","TotalClosedZReportsCount":0,"TotalClosedUnAckZReportsCount":0,)"
       R"("LastUnAckZReportsNumbers":null})"},
      {Dump(Encode(CloseZReportReply{})),
       R"({"UnsentZReportsCount":0,"AwaitingToSendZReportsCount":0,"ErrorsCount":0,"AppletVersion":""})"},
      {Dump(Encode(RegisterReceiptArgs{})), R"({"Receipt":null,"FactoryID":""})"},
      {Dump(Encode(RegisterReceiptReply{})),
       R"({"TerminalID":"","ReceiptSeq":"","Reply":"","DateTime":"","QRCodeImage64":"","FiscalSign":"",)"
       R"("AppletVersion":"","QRCodeURL":""})"},
  };
  // Every pair was computed when the array was built, so this loop only compares.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Pins the zone of this test process; ctest runs each test case in a process of its own.
void PinZone(const char* tz) {
  setenv("TZ", tz, 1);
  // tzset re-reads TZ so the local-time conversions that follow use the new zone.
  tzset();
}

std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos) {
  // Sums seconds and nanoseconds before converting, so At(-1, 10) is 10 ns after -1 s, 0.99999999
  // s before the epoch. The cast truncates nanoseconds if the clock's tick is coarser.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

constexpr int64_t kT0 = 1797411600;  // 2026-12-16 09:00:00 UTC

struct EncodeCase {
  const char* name;
  const char* tz;
  // A function rather than a value, so the record is encoded only after its zone is pinned.
  std::function<Json()> record;
  std::string want;
};

TEST(Encode, Cases) {
  const EncodeCase cases[] = {
      {"filled drive information in field order", "UTC",
       [] {
         InfoReply r;
         r.TerminalID = "UZ123456789012";
         r.AppletVersion = "0321";
         r.CurrentReceiptSeq = "17";
         r.CurrentTime = "2026-12-15 10:00:00";
         r.FirstReceiptTime = "2026-01-02 03:04:05";
         // TerminalID, CurrentReceiptSeq, CurrentTime and FirstReceiptTime print only when set,
         // unlike AppletVersion, which appears even when empty. Counts always print, so only
         // ReceiptCount and AvailableDeselectMemory differ from zero.
         r.ReceiptCount = 1;
         r.AvailableDeselectMemory = 7;
         return Encode(r);
       },
       R"({"TerminalID":"UZ123456789012","AppletVersion":"0321","CurrentReceiptSeq":"17",)"
       R"("CurrentTime":"2026-12-15 10:00:00","FirstReceiptTime":"2026-01-02 03:04:05","ReceiptCount":1,)"
       R"("ReceiptMaxCount":0,"ZReportCount":0,"ZReportMaxCount":0,"AvailablePersistentMemory":0,)"
       R"("AvailableResetMemory":0,"AvailableDeselectMemory":7})"},
      {"drive without a first receipt has no such key", "UTC",
       [] {
         FiscalMemoryInfoReply r;
         r.TerminalID = "UZ123456789012";
         r.CurrentReceiptSeq = "0";
         r.CurrentTime = "2026-12-15 10:00:00";
         // FirstReceiptTime stays empty and is left out, while the empty AppletVersion still
         // prints "".
         return Encode(r);
       },
       R"({"TerminalID":"UZ123456789012","AppletVersion":"","CurrentReceiptSeq":"0",)"
       R"("CurrentTime":"2026-12-15 10:00:00","AccumulatedSaleCash":0,"AccumulatedRefundCash":0,)"
       R"("AccumulatedSaleCard":0,"AccumulatedRefundCard":0,"AccumulatedSaleVAT":0,"AccumulatedRefundVAT":0})"},
      {"sale reply with and without QR image", "UTC",
       [] {
         // Aggregate order is TerminalID, ReceiptSeq, DateTime, QRCodeImage64, FiscalSign,
         // AppletVersion, QRCodeURL, matching the printed key order.
         SendFullReceiptReply with{"UZ1", "5", "20261215100000", "aW1n", "123456789012", "0321", "https://q"};
         SendFullReceiptReply without = with;
         // Clearing the image and fiscal sign drops both keys instead of printing empty strings.
         without.QRCodeImage64.clear();
         without.FiscalSign.clear();
         return Json::array({Encode(with), Encode(without)});
       },
       R"([{"TerminalID":"UZ1","ReceiptSeq":"5","DateTime":"20261215100000","QRCodeImage64":"aW1n",)"
       R"("FiscalSign":"123456789012","AppletVersion":"0321","QRCodeURL":"https://q"},)"
       R"({"TerminalID":"UZ1","ReceiptSeq":"5","DateTime":"20261215100000","AppletVersion":"0321",)"
       R"("QRCodeURL":"https://q"}])"},
      {"owner type null when absent, number when set", "UTC",
       [] {
         ReceiptItem a, b;
         // OwnerType prints null while unset and its number once set; CommissionInfo appears only
         // once assigned.
         b.OwnerType = 2;
         b.CommissionInfo = CommissionInfo{"1", "2"};
         return Json::array({Encode(a)["OwnerType"], Encode(b)["OwnerType"], Encode(b)["CommissionInfo"]});
       },
       R"([null,2,{"TIN":"1","PINFL":"2"}])"},
      {"lists started empty stay [], filled maps sorted", "UTC",
       [] {
         ListFiscalDrivesReply drives;
         // An engaged but empty list prints [], where a never-filled one prints null.
         drives.FactoryID.emplace();
         FilesCountReply counts;
         counts.Count = 3;
         // Map keys print in byte order, so "AA9" < "UZ10" < "UZ2", because '1' sorts before '2'.
         counts.TerminalID.emplace();
         (*counts.TerminalID)["UZ2"] = 1;
         (*counts.TerminalID)["UZ10"] = 2;
         (*counts.TerminalID)["AA9"] = 0;
         AckReply ack;
         ack.Errors.emplace();
         ZReportsStatsReply stats;
         // The lowest and highest 16-bit values print unchanged, with list order kept.
         stats.LastUnAckZReportsNumbers = std::vector<uint16_t>{3, 0, 65535};
         return Json::array({Encode(drives), Encode(counts), Encode(ack), Encode(stats)});
       },
       R"([{"FactoryID":[]},{"Count":3,"TerminalID":{"AA9":0,"UZ10":2,"UZ2":1}},)"
       R"({"SuccessCount":0,"ErrorCount":0,"Errors":[],"AppletVersion":""},)"
       R"({"AppletVersion":"","TotalClosedZReportsCount":0,"TotalClosedUnAckZReportsCount":0,)"
       R"("LastUnAckZReportsNumbers":[3,0,65535]}])"},
      {"file list of both row kinds", "UTC",
       [] {
         ListFilesReply r;
         r.Files.emplace();
         // Rows of both kinds share one list. Each prints only its own key, ReceiptSeq or
         // CloseTime, in the same slot.
         r.Files->push_back(ReceiptTableItem{"1", "f", "t", "9", "new", "c", "u"});
         r.Files->push_back(ZReportTableItem{"2", "f", "t", "close", "sent", "c", "u"});
         return Encode(r);
       },
       R"({"Files":[{"RecID":"1","FactoryID":"f","TerminalID":"t","ReceiptSeq":"9","State":"new",)"
       R"("CreateTime":"c","UpdateTime":"u"},{"RecID":"2","FactoryID":"f","TerminalID":"t","CloseTime":"close",)"
       R"("State":"sent","CreateTime":"c","UpdateTime":"u"}]})"},
      {"acknowledgement errors with data null", "UTC",
       [] {
         AckReply r;
         r.SuccessCount = 1;
         r.ErrorCount = 2;
         // A nullopt data prints null rather than being dropped.
         r.Errors = std::vector<ErrorRecord>{{36893, "ERROR_ACKNOWLEGE_SIGNATURE_INVALID", std::nullopt},
                                             {65535, "try later", "cause"}};
         r.AppletVersion = "0321";
         return Encode(r);
       },
       R"({"SuccessCount":1,"ErrorCount":2,"Errors":[{"code":36893,)"
       R"("message":"ERROR_ACKNOWLEGE_SIGNATURE_INVALID","data":null},)"
       R"({"code":65535,"message":"try later","data":"cause"}],"AppletVersion":"0321"})"},
      {"status with sender and store", "UTC",
       [] {
         StatusReply r;
         r.StartTime = "2026-12-15 10:00:00";
         r.Sender.emplace();
         r.Sender->LiveAddress = "127.0.0.1:7777";
         r.Sender->LastSendReceiveDuration = "1.5ms";
         // With the zone pinned to UTC the time ends in Z, and whole seconds print no fraction.
         r.Sender->LastOnlineTime = At(kT0, 0);
         // The largest 64-bit count prints exactly, not rounded as a double, and keys come out
         // sorted.
         r.Sender->TotalFilesSent = {{"UZ2", 3}, {"UZ1", 18446744073709551615u}};
         r.DB = DBStatus{std::map<std::string, uint32_t>{{"2026-12", 4}, {"2026-01", 1}}};
         return Encode(r);
       },
       R"({"StartTime":"2026-12-15 10:00:00","Sender":{"LiveAddress":"127.0.0.1:7777",)"
       R"("LastSendReceiveDuration":"1.5ms","LastOnlineTime":"2026-12-16T09:00:00Z",)"
       R"("TotalFilesSent":{"UZ1":18446744073709551615,"UZ2":3},"FullReceiptFilesSent":{},"ReceiptFilesSent":{},)"
       R"("AdvanceReceiptFilesSent":{},"CreditReceiptFilesSent":{},"EncodedFullReceiptBodyFilesSent":{},)"
       R"("ZReportFilesSent":{},"TotalAckFilesReceived":{}},"DB":{"ArchivedFiles":{"2026-01":1,"2026-12":4}}})"},
      {"last online time with a fraction, at offset 0", "UTC",
       [] {
         SenderStatus s;
         // Half a second prints as .5: trailing zeros of the nine-digit fraction are trimmed.
         s.LastOnlineTime = At(kT0, 500000000);
         return Encode(s)["LastOnlineTime"];
       },
       R"("2026-12-16T09:00:00.5Z")"},
      {"last online time in a zone east of Greenwich", "<+05>-5",
       [] {
         SenderStatus s;
         // The POSIX TZ "<+05>-5" means five hours east, so 09:00 UTC prints as 14:00 with +05:00
         // and all nine fraction digits.
         s.LastOnlineTime = At(kT0, 123456789);
         return Encode(s)["LastOnlineTime"];
       },
       R"("2026-12-16T14:00:00.123456789+05:00")"},
      {"last online time in a zone west of Greenwich, before 1970", "<-0330>3:30",
       [] {
         SenderStatus s;
         // -1 s + 10 ns is 23:59:59.00000001 UTC on the last day of 1969. Going 3:30 west gives
         // 20:29:59, and the fraction 000000010 loses its trailing zero.
         s.LastOnlineTime = At(-1, 10);
         return Encode(s)["LastOnlineTime"];
       },
       R"("1969-12-31T20:29:59.00000001-03:30")"},
      {"whole and broken fractions", "UTC",
       [] {
         // 41.0 prints as 41 with no decimal point, while -69.25 keeps its fraction.
         Location l{41.0, -69.25};
         return Encode(l);
       },
       R"({"Latitude":41,"Longitude":-69.25})"},
      {"invalid UTF-8 replaced", "UTC",
       [] {
         // The literal is split because a \x escape would swallow the following b. \xff is never
         // valid UTF-8, \xc3 lacks its continuation byte and \xe2\x82 is a cut three-byte
         // sequence; each becomes one U+FFFD.
         PingReply r{"a\xff" "b\xc3", "v\xe2\x82"};
         return Encode(r);
       },
       "{\"Message\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"ApplicationVersion\":\"v\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    // The zone is pinned before record() runs, since encoding reads it while formatting times.
    PinZone(c.tz);
    EXPECT_EQ(Dump(c.record()), c.want) << c.name;
  }
}

// What the sender writes reads back as the same record.
TEST(Decode, SenderStatusReadsBack) {
  // A +05 zone makes the written time carry an offset, which reading back must undo to match the
  // same instant to the nanosecond.
  PinZone("<+05>-5");
  SenderStatus s;
  s.LiveAddress = "a:1";
  s.LastSendReceiveDuration = "0s";
  s.LastOnlineTime = At(kT0, 120);
  s.ZReportFilesSent = {{"UZ1", 2}};
  auto back = Decode<SenderStatus>(Encode(s));
  ASSERT_TRUE(back.has_value());
  // Equality covers every field, including the 120 ns part of LastOnlineTime.
  EXPECT_EQ(*back, s);
  // Refused forms: no zone, an impossible date, a space for T, a dot with no digits, and a
  // one-digit offset hour.
  for (const char* bad : {"2026-12-16T09:00:00", "2026-02-30T09:00:00Z", "2026-12-16 09:00:00Z",
                          "2026-12-16T09:00:00.Z", "2026-12-16T09:00:00+5:00"}) {
    // Only LastOnlineTime is given, so the reported field must be that one.
    auto r = Decode<SenderStatus>(Json{{"LastOnlineTime", bad}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(errors::As<DecodeError>(r.error())->Field(), "LastOnlineTime") << bad;
  }
}

}  // namespace
}  // namespace varkoll::dto
