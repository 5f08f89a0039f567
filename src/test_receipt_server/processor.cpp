/*
 * Checks each incoming file the way the fiscal server would, records it, and fills its
 * acknowledgement. Process dispatches on the file type to a handler that decodes the file,
 * compares its terminal id with the connection's, and verifies or decrypts with the shared key.
 * The handler then passes a JSON record to writeCopies, which saves the JSON copy, notifies the
 * sender and saves the raw file. Full receipts, receipts and Z-reports then get a signed
 * acknowledgement through FillAck. Every handler error except ErrorFileSystem becomes an in-error
 * acknowledgement whose header is the error-report id.
 */
#include "test_receipt_server/processor.h"

#include <algorithm>

#include "applet/applet0300/decrypter.h"
#include "codec/crypter/crypter0300/crypter.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "codec/util/util.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "test_receipt_server/digest.h"
#include "test_receipt_server/json_records.h"
#include "test_receipt_server/output.h"

namespace varkoll::test_receipt_server {

// Sentinel errors; of these, Process tests only ErrorFileSystem, with errors::Is.
const errors::Error NotActiveError = errors::New("NotActiveError");
const errors::Error NotFound = errors::New("NotFound");
const errors::Error ErrorFileSystem = errors::New("ErrorFileSystem");

namespace {

using codec::bcd::BCD8;
using codec::bcd::Time;
namespace decoder = codec::decoder::decoder0300;
namespace crypter = codec::crypter::crypter0300;
namespace a0300 = applet::applet0300;
namespace tlv = codec::tlv;

// aesKey uses only the first 16 bytes of dhkey; the acknowledgement messages use the whole of
// dhkey.
constexpr size_t kAESKeySize = 16;

// Records, bodies and acknowledgements are dumped only at trace level.
bool Dumping() { return logger::GetLevel() >= logger::kTrace; }

// The terminal id bytes directly followed by the BCD8 number as stored, with no separator.
bytes::Bytes AckHeader(const codec::TerminalID& id, const BCD8& number) {
  return bytes::Concat(id.Bytes(), number.Raw());
}

// The acknowledgement of an accepted record: its header, the message the drive checks, the dump.
errors::Error FillAck(tl::expected<bytes::Bytes, errors::Error> message, const codec::TerminalID& id,
                      const BCD8& number, codec::message::message5::AckFile& ack) {
  // A failed message returns early with ack untouched; Process then turns the error into an
  // in-error acknowledgement.
  VK_TRY(message);
  ack.Header = AckHeader(id, number);
  ack.Body = std::move(*message);
  if (Dumping()) {
    logger::Trace("ack file body: ");
    logger::Printf("%x\n", ack.Body);
  }
  return nullptr;
}

errors::Error TerminalMismatch(const codec::TerminalID& request, const codec::TerminalID& file) {
  return errors::Errorf("message request terminal id values %v != file terminal id value %v", request.String(),
                        file.String());
}

errors::Error UnsupportedVersion(uint8_t version) {
  return errors::Errorf("unsupported file version: %+v", static_cast<int>(version));
}

void DumpReceipt(const tlv::TVS& elements, const std::vector<tlv::OID>& paths) {
  logger::Info("receipt tlv body struct");
  logger::Print(elements.String());
  logger::Info("receipt tlv body struct tag list");
  std::string list;
  for (const auto& p : paths) list += p.String() + "\n";
  logger::Print(list);
  logger::Info("receipt tlv body struct values list");
  std::map<std::string, int> counters{{"8d.8c", 0}};
  std::string values;
  for (const auto& v : elements.Values(counters)) values += fmt::Sprintf("%+v\n", v);
  logger::Print(values);
}

// The tag-path check and the validation that every receipt record passes.
errors::Error CheckReceipt(receipt10::Receipt& r, const std::vector<tlv::OID>& paths) {
  // Any tag path outside ReceiptTagNames fails before validation runs.
  const auto& known = receipt10::ReceiptTagNames();
  for (const auto& p : paths) {
    if (!known.count(p.String())) return errors::Errorf("found unrecognized tlv tag oid %v in the receipt", p);
  }
  auto problems = r.Validate();
  // Every validation problem is logged, but only the first is returned.
  for (const auto& p : problems) logger::Errorf("failed to validate receipt: %+v", p);
  if (!problems.empty()) return errors::Errorf("failed to validate receipt: %+v", problems.front());
  return nullptr;
}

std::string PackedTimeText(Time t) { return hex::Encode(codec::bcd::PackTime(t)); }

}  // namespace

// Deterministic: the same seed, terminal, sequence and time always give the same sign.
std::array<uint8_t, 6> MakeFiscalSign(bytes::View seed, const codec::TerminalID& terminalID, const BCD8& receiptSeq,
                                      Time receiptTime) {
  bytes::Bytes digest = Sha256(bytes::Concat(seed, terminalID.Bytes(), receiptSeq.Raw(), codec::bcd::PackTime(receiptTime)));
  std::array<uint8_t, 6> sign{};
  for (size_t i = 0; i < sign.size(); ++i) {
    // Each digest byte gives two digits, each half-byte taken modulo 10. For example, 0xAF gives
    // 10%10=0 and 15%10=5, so 0x05, and 0x3C gives 3 and 12%10=2, so 0x32.
    uint8_t hi = (digest[i] >> 4) % 10, lo = (digest[i] & 0x0F) % 10;
    sign[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return sign;
}

tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessage(bytes::View key, const codec::TerminalID& terminalID,
                                                               const BCD8& number) {
  return codec::util::MakeServerAckMessage(key, terminalID, number);
}

// Fails when the shared key is shorter than 16 bytes. The view points into dhkey, so it is valid
// only while dhkey is unchanged.
tl::expected<bytes::View, errors::Error> MockDataProcessor::aesKey() const {
  if (dhkey.size() < kAESKeySize) {
    return tl::unexpected(
        errors::Errorf("shared key size %v, it should be %v bytes or more", dhkey.size(), kAESKeySize));
  }
  return bytes::View(dhkey).first(kAESKeySize);
}

errors::Error MockDataProcessor::Process(const File& file, AckFile& ack) const {
  namespace m5 = codec::message::message5;
  errors::Error err;
  switch (file.Type) {
    case kFileFullReceipt: err = ProcessFullReceipt(file, ack); break;
    case kFileZReport: err = ProcessZReport(file, ack); break;
    case kFileReceipt: err = ProcessReceipt(file, ack); break;
    case kFileAdvance: err = ProcessOtherReceipt(file, ack, kJsonReceiptTypeAdvance, kSuffixAdvance); break;
    case kFileCredit: err = ProcessOtherReceipt(file, ack, kJsonReceiptTypeCredit, kSuffixCredit); break;
    case kFileEncodedBody: err = ProcessEncodedFullReceiptBody(file, ack); break;
    // An unknown type is not an error: only the status is set, and the header and body stay as the
    // caller left them.
    default:
      ack.Status = m5::kAckUnknownType;
      return nullptr;
  }
  if (err) {
    // A file-system failure goes up to the caller. Any other error is filed with the re-encoded
    // file (empty if re-encoding fails), and its id replaces the header.
    if (errors::Is(err, ErrorFileSystem)) return err;
    auto encoded = file.Encode();
    std::string id = MakeErrId(*statService, err, terminalID.String(), encoded ? *encoded : bytes::Bytes{});
    ack.Status = m5::kAckInError;
    ack.Header = bytes::FromString(id);
    ack.Body.clear();
    return nullptr;
  }
  ack.Status = m5::kAckAccepted;
  // The policy rejection applies only to plain receipts, and only after they have been processed
  // and saved. It replaces the header but leaves the body that FillAck wrote.
  if (file.Type == kFileReceipt && rejectReceipt) {
    logger::Debug("reject receipt");
    ack.Status = m5::kAckRejected;
    ack.Header = bytes::FromString(kRejectedByPolicy);
  }
  return nullptr;
}

// The suffix is extended for the JSON copies, so "ef4" becomes a file named ...ef4.json or
// ...ef4.json.err.
errors::Error MockDataProcessor::writeCopies(Time started, uint16_t version, const std::string& number,
                                             const std::string& suffix,
                                             const tl::expected<std::string, errors::Error>& json, const File& file,
                                             bool zreport) const {
  const std::string tid = terminalID.String();
  // When marshalling fails, the error text is saved as the .json.err copy and returned, so no
  // sender call and no raw copy happen.
  if (!json) {
    if (zreport) logger::Errorf("json marshal error: %v", json.error());
    Save2tmp(tmpDir, started, tid, version, number, suffix + kSuffixJSONError, bytes::FromString(json.error().Text()));
    return json.error();
  }
  if (Dumping()) {
    logger::Trace(zreport ? "JsonZMemoryInfo: " : "JsonFullReceiptInfo: ");
    logger::Println(*json);
  }
  auto copy = Save2tmp(tmpDir, started, tid, version, number, suffix + kSuffixJSON, bytes::FromString(*json));
  if (zreport) {
    // The sender is notified even when the JSON copy failed, with the path the copy would have
    // had.
    senderSrv->SendZReport(copy.path, *json);
  } else {
    senderSrv->SendReceipt(copy.path, *json);
  }
  // A failed JSON copy is returned and skips the raw copy. A failed raw copy, or a raw encoding
  // that fails, is ignored.
  if (copy.err) return copy.err;
  auto raw = file.Encode();
  if (raw) Save2tmp(tmpDir, started, tid, version, number, suffix, *raw);  // a failure is only logged
  return nullptr;
}

errors::Error MockDataProcessor::ProcessFullReceipt(const File& file, AckFile& ack) const {
  // The start time is taken once, so every copy of one file lands in the same minute folder even
  // when processing crosses a minute.
  Time started = Clock::now();
  if (file.Version != kReceiptFileVersion) return UnsupportedVersion(file.Version);
  VK_TRY_ASSIGN(auto header, decoder::DecodeFullReceiptHeaderOnly(file.Header));
  const decoder::SemiEncryptedReceiptInfo& info = *header.info;
  // The terminal id is checked before any decryption work.
  if (!info.TerminalID.Equals(terminalID)) return TerminalMismatch(terminalID, info.TerminalID);
  VK_TRY_ASSIGN(auto key, aesKey());
  // The header signature is verified before the decrypted info is used; an invalid signature ends
  // processing here.
  VK_TRY_ASSIGN(auto verified, crypter::DecryptVerifyHeader(key, *sigVer, *header.answer, info));
  if (!verified.valid) return errors::New("signature is not valid");
  VK_TRY_ASSIGN(auto decrypted, decoder::NewDecryptedReceiptInfo(verified.plain, info));
  // The body key is itself recovered from the answer block with the shared key, and the body is
  // then decrypted with that key.
  VK_TRY_ASSIGN(auto bodyKey, crypter::DecryptKey(key, *header.answer));
  VK_TRY_ASSIGN(auto body, crypter::Decrypt(bodyKey, file.Body));
  receipt10::DecodedReceipt receipt = receipt10::DecodeReceipt(body);
  if (receipt.err) return receipt.err;
  auto paths = receipt.elements.TagList();
  if (Dumping()) {
    logger::Info("encrypted totalblock");
    logger::Print(fmt::Sprintf("%v\n", *decrypted));
    DumpReceipt(receipt.elements, paths);
  }
  if (auto err = CheckReceipt(receipt.receipt, paths)) return err;
  // Both the total block and the hash of the decrypted body must equal the values signed in the
  // header, which ties the body to the header.
  if (!bytes::Equal(decrypted->TotalBlock, receipt.totalBlock)) {
    return errors::Errorf("encrypted totalblock in header %x is not equal totalblock %x in receipt body",
                          decrypted->TotalBlock, receipt.totalBlock);
  }
  bytes::Bytes hash = receipt10::CalcHash(body);
  if (!bytes::Equal(decrypted->ReceiptHash, hash)) {
    return errors::Errorf("receipt hash in header %x is not equal calc hash %x of receipt body",
                          decrypted->ReceiptHash, hash);
  }
  auto sign = MakeFiscalSign(seed, info.TerminalID, info.ReceiptSeq, info.TransactionTime);
  if (Dumping()) logger::Printf("FiscalSign: %x\n", sign);
  JsonReceiptInfo record = convertJsonReceipt(receipt.receipt, kJsonReceiptTypeFull, info.Version, info.TerminalID,
                                              info.ReceiptSeq, hex::Encode(sign), decrypted->Sale, senderInfo);
  if (auto err = writeCopies(started, info.Version, info.ReceiptSeq.String(), kSuffixFullReceipt, Marshal(record),
                             file, false)) {
    return err;
  }
  auto message = MakeServerAckMessage(dhkey, info.TerminalID, info.ReceiptSeq);
  return FillAck(std::move(message), info.TerminalID, info.ReceiptSeq, ack);
}

errors::Error MockDataProcessor::ProcessReceipt(const File& file, AckFile& ack) const {
  Time started = Clock::now();
  // No file-version check is made here, unlike the full-receipt and plain handlers.
  VK_TRY_ASSIGN(auto record, a0300::NewReceiptInfoDecrypter(file.Header));
  if (Dumping()) logger::Println(*record);
  const auto& header = *record->ReceiptInfoHeader();
  if (!header.TerminalID().Equals(terminalID)) return TerminalMismatch(terminalID, header.TerminalID());
  VK_TRY_ASSIGN(auto key, aesKey());
  VK_TRY_ASSIGN(auto info, record->DecryptVerify(key, *sigVer));
  if (Dumping()) logger::Println(*info);
  if (auto err = writeCopies(started, header.Version(), header.ReceiptSeq().String(), kSuffixReceipt,
                             Marshal(ReceiptSummary(*info, senderInfo)), file, false)) {
    return err;
  }
  auto message = MakeServerAckMessage(dhkey, header.TerminalID(), header.ReceiptSeq());
  return FillAck(std::move(message), header.TerminalID(), header.ReceiptSeq(), ack);
}

errors::Error MockDataProcessor::ProcessZReport(const File& file, AckFile& ack) const {
  Time started = Clock::now();
  VK_TRY_ASSIGN(auto record, a0300::NewZReportInfoDecrypter(file.Header));
  if (Dumping()) logger::Println(*record);
  const auto& header = *record->ZReportInfoHeader();
  // A Z-report without a close time is refused. Its raw close time also becomes the number in the
  // copies' file names.
  if (!header.CloseTime()) return errors::New("illegal z-report close time");
  if (!header.TerminalID().Equals(terminalID)) return TerminalMismatch(terminalID, header.TerminalID());
  VK_TRY_ASSIGN(auto key, aesKey());
  VK_TRY_ASSIGN(auto info, record->DecryptVerify(key, *sigVer));
  if (Dumping()) logger::Println(*info);
  if (auto err = writeCopies(started, header.Version(), header.CloseTimeRaw(), kSuffixZReport,
                             Marshal(ZReportRecord(header, *info, senderInfo)), file, true)) {
    return err;
  }
  // Drives whose applet version is at least kRegistryAppletVersion get the Z-report form of the
  // message; older drives get the receipt form.
  auto message = appletVerion >= kRegistryAppletVersion
                     ? codec::util::MakeServerAckMessageForZReport(dhkey, header.TerminalID(), header.Number())
                     : MakeServerAckMessage(dhkey, header.TerminalID(), header.Number());
  return FillAck(std::move(message), header.TerminalID(), header.Number(), ack);
}

errors::Error MockDataProcessor::processPlainReceipt(const File& file, uint8_t receiptType, const std::string& suffix,
                                                     const BCD8& receiptSeq, Time started) const {
  // The body is decoded directly, with no decryption or header comparison.
  receipt10::DecodedReceipt receipt = receipt10::DecodeReceipt(file.Body);
  if (receipt.err) return receipt.err;
  auto paths = receipt.elements.TagList();
  if (Dumping()) DumpReceipt(receipt.elements, paths);
  if (auto err = CheckReceipt(receipt.receipt, paths)) return err;
  // The number in the file name is the packed receipt time in hex, not receiptSeq.
  std::string number = PackedTimeText(receipt.receipt.Time);
  // No fiscal sign is given, and true is passed where a full receipt passes its decrypted Sale
  // flag.
  JsonReceiptInfo record =
      convertJsonReceipt(receipt.receipt, receiptType, appletVerion, terminalID, receiptSeq, "", true, senderInfo);
  return writeCopies(started, appletVerion, number, suffix, Marshal(record), file, false);
}

errors::Error MockDataProcessor::ProcessOtherReceipt(const File& file, AckFile&, uint8_t receiptType,
                                                     const std::string& suffix) const {
  Time started = Clock::now();
  if (file.Version != kReceiptFileVersion) return UnsupportedVersion(file.Version);
  // Advance and credit files carry no sequence, so a default BCD8 is recorded.
  return processPlainReceipt(file, receiptType, suffix, BCD8(), started);
}

errors::Error MockDataProcessor::ProcessEncodedFullReceiptBody(const File& file, AckFile&) const {
  Time started = Clock::now();
  if (file.Version != kReceiptFileVersion) return UnsupportedVersion(file.Version);
  // The header of an encoded-body file is read as the receipt's BCD8 sequence number.
  auto seq = codec::bcd::NewBCD8(file.Header);
  if (!seq) return errors::Errorf("failed to get receipt seq from file header: %+v", seq.error());
  return processPlainReceipt(file, kJsonReceiptTypeEncodedBody, kSuffixEncodedBody, *seq, started);
}

}  // namespace varkoll::test_receipt_server
