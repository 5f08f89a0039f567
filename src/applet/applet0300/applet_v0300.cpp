/*
 * Turns each protocol 0x03xx operation into class 0x00 card commands and checks their answers.
 * Most operations go through command, which splits a 16-bit value into P1 and P2 and calls
 * exchange. exchange sends the command, traces it with any body key bytes shown as zeros, and maps
 * a status word other than OK to an error. Registration answers are split from their end into
 * receipt info, key and fiscal sign, and dumped when the log level allows. A three-step
 * registration sends the data, then a commit and two reads. It reports the step where it stopped,
 * so that recover can redo steps 2 and 3.
 */
#include "applet/applet0300/applet_v0300.h"

#include <algorithm>
#include <functional>
#include <string>

#include "codec/bcd/bcd.h"
#include "codec/dump/dump.h"
#include "logger/logger.h"

namespace varkoll::applet::applet0300 {

namespace {

constexpr uint8_t kCLA = 0x00;

// Instructions.
constexpr uint8_t kInsGetVersion = 0x00, kInsGetZReportCount = 0x01, kInsGetZReportInfo = 0x02,
                  kInsGetZReport = 0x03, kInsGetZReportsStats = 0x04, kInsGetZReportInfoByNumber = 0x05,
                  kInsGetZReportByNumber = 0x06, kInsOpenZReport = 0x09, kInsAckZReport = 0x0A,
                  kInsDumpZReportIndex = 0x0C, kInsDumpZReport = 0x0D, kInsCloseZReport = 0x0F,
                  kInsGetReceiptCount = 0x10, kInsGetReceiptInfo = 0x11, kInsGetReceipt = 0x12,
                  kInsRegisterSale = 0x13, kInsRegisterRefund = 0x14, kInsReadRegistration = 0x15,
                  kInsRescanReceipts = 0x1A, kInsDumpReceiptIndex = 0x1C, kInsDumpReceipt = 0x1D,
                  kInsAckReceipt = 0x1F, kInsRegisterSale3Step = 0x23, kInsRegisterRefund3Step = 0x24,
                  kInsCommitRegistration = 0x25, kInsInitialize = 0x80, kInsConfigure = 0x81,
                  kInsGetInfo = 0x82, kInsGetFiscalMemoryInfo = 0x83, kInsLock = 0x8F;

// The two reads of a registration answer: P1 the offset, P2 the length.
constexpr uint16_t kFirstPiece = 0x0080, kSecondPiece = 0x8065;
// Sum of the two piece lengths in kFirstPiece and kSecondPiece: 0x80 + 0x65 = 229 bytes. It places
// the key in the first read's trace before the real answer size is known.
constexpr size_t kNominalAnswerSize = 0x80 + 0x65;

// A count answer must be exactly two bytes; a version answer needs at least two, and further bytes
// are ignored.
constexpr size_t kVersionSize = 2, kCountSize = 2;
// Two header values (total, unacknowledged) and 16 Z-report numbers, each two bytes big-endian, so
// 36 answer bytes are read.
constexpr size_t kStatsValues = 18;

// Labels of the registration dumps.
struct Kind {
  const char* input;
  const char* output;
};
constexpr Kind kSale = {"REGISTER_SALE_RECEIPT input ", "REGISTER_SALE_RECEIPT output"};
constexpr Kind kRefund = {"REGISTER_REFUND_RECEIPT input ", "REGISTER_REFUND_RECEIPT output"};

// Error for an answer of got bytes where want were expected, wrapping ErrBadAppletResponse.
errors::Error BadSize(size_t got, size_t want) {
  return errors::Wrapf(ErrBadAppletResponse, "bad applet response size %v, it should be %v", got, want);
}

// The key bytes of a registration answer of total bytes that fall into the piece of n bytes
// at offset, relative to the piece.
using Window = std::pair<size_t, size_t>;
// The key occupies [total-38, total-6) of the whole answer. This intersects that range with the
// piece [offset, offset+n) and shifts it to piece coordinates. Example: total 229, offset 128, n
// 101 gives key [191, 223), so the window is [63, 95). An answer under 38 bytes, or a piece that
// misses the key, gives the empty window {0, 0}.
Window KeyWindowIn(size_t total, size_t offset, size_t n) {
  if (total < kRegisterAnswerMinSize) return {};
  const size_t b = std::max(total - kRegisterAnswerMinSize, offset);
  const size_t e = std::min(total - kFiscalSignSize, offset + n);
  if (b >= e) return {};
  return {b - offset, e - offset};
}

// Copies data and zeroes bytes [first, second) of the copy; the window must lie inside data, and
// {0, 0} leaves the copy unchanged.
bytes::Bytes Masked(bytes::View data, Window w) {
  bytes::Bytes out(data.begin(), data.end());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(w.first),
            out.begin() + static_cast<std::ptrdiff_t>(w.second), 0);
  return out;
}

// Cuts from the end: the last 6 bytes are the fiscal sign, the 32 before them the key, and all
// earlier bytes the receipt info, which is empty for a 38-byte answer. Example: 229 bytes give
// info [0, 191), key [191, 223), sign [223, 229).
errors::Result<RegisterAnswer> Split(bytes::View data) {
  const size_t n = data.size();
  if (n < kRegisterAnswerMinSize) return tl::unexpected(BadSize(n, kRegisterAnswerMinSize));
  const size_t keyAt = n - kRegisterAnswerMinSize, signAt = n - kFiscalSignSize;
  return RegisterAnswer{bytes::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keyAt)),
                        bytes::Bytes(data.begin() + static_cast<std::ptrdiff_t>(keyAt),
                                     data.begin() + static_cast<std::ptrdiff_t>(signAt)),
                        bytes::Bytes(data.begin() + static_cast<std::ptrdiff_t>(signAt), data.end())};
}

// Dumps the command data as it was sent, digest followed by the total block, with both fields
// labelled.
void PrintInputDump(const Kind& kind, bytes::View digest, bytes::View totalBlock) {
  const bytes::Bytes data = bytes::Concat(digest, totalBlock);
  codec::dump::Description d(kind.input, data);
  d.Add(0, static_cast<int32_t>(digest.size()), "FullReceiptHash", "");
  d.Add(static_cast<int32_t>(digest.size()), static_cast<int32_t>(data.size()), "TotalBlock", "");
  logger::Println(d.Dump(""));
}

// The answer as split, with the key shown as zeros.
void PrintOutputDump(const Kind& kind, bytes::View data) {
  // Called only after Split succeeded, so n is at least 38 and the subtractions below cannot wrap.
  const size_t n = data.size();
  codec::dump::Description d(kind.output, Masked(data, KeyWindowIn(n, 0, n)));
  const auto keyAt = static_cast<int32_t>(n - kRegisterAnswerMinSize);
  const auto signAt = static_cast<int32_t>(n - kFiscalSignSize);
  d.Add(0, keyAt, "ReceiptInfo", "");
  d.Add(keyAt, signAt, "Key", "");
  d.Add(signAt, static_cast<int32_t>(n), "FiscalSign", "");
  logger::Println(d.Dump(""));
}

// Registration dumps print only when the log level reaches kDump.
bool DumpsOn() { return logger::GetLevel() >= logger::kDump; }

// input is null for reads that resend no registration data (recover, last receipt), and then only
// the output dump is printed. A split failure returns before any dump.
errors::Result<RegisterAnswer> SplitAndDump(bytes::View data, const Kind* input,
                                                         bytes::View digest, bytes::View totalBlock,
                                                         const Kind& output) {
  auto answer = Split(data);
  if (!answer) return answer;
  if (DumpsOn()) {
    if (input) PrintInputDump(*input, digest, totalBlock);
    PrintOutputDump(output, data);
  }
  return answer;
}

// A command failure passes through unchanged; otherwise the answer data goes to the given parser.
template <class T>
errors::Result<std::shared_ptr<const T>> ParseData(
    const errors::Result<bytes::Bytes>& data,
    errors::Result<std::shared_ptr<const T>> (*parse)(bytes::View)) {
  VK_TRY(data);
  return parse(*data);
}

// Drops the answer data and keeps a null error on success, for operations whose answer the caller
// does not need.
errors::Error ErrorOf(const errors::Result<bytes::Bytes>& r) { return r ? nullptr : r.error(); }

}  // namespace

// The status word is checked only after tracing, so a failing answer still appears in the trace.
// keyWindow gets the data length and zeroes key bytes only in a traced copy rebuilt with SW1 and
// SW2; the returned data keeps the real bytes.
errors::Result<bytes::Bytes> AppletImpl::exchange(const smartcard::CommandAPDU& cmd,
                                                               const KeyWindow& keyWindow) {
  logger::Tracef("<< %s", cmd.String());
  VK_TRY_ASSIGN(const auto resp, card_.TransmitAPDU(cmd));
  bytes::Bytes data = resp.Data();
  if (keyWindow) {
    auto masked = smartcard::Response(
        bytes::Concat(Masked(data, keyWindow(data.size())), bytes::Bytes{resp.SW1(), resp.SW2()}));
    logger::Tracef(">> %s", masked->String());
  } else {
    logger::Tracef(">> %s", resp.String());
  }
  if (resp.SW() != kStatusOK) return tl::unexpected(NewSW(resp.SW()));
  return data;
}

errors::Result<bytes::Bytes> AppletImpl::command(uint8_t ins, uint16_t p1p2, bytes::View data) {
  // High byte to P1, low byte to P2: index 0x0102 goes out as P1 0x01, P2 0x02. Empty data selects
  // the Command1 form, other data the Command3 form that carries it.
  const auto p1 = static_cast<uint8_t>(p1p2 >> 8), p2 = static_cast<uint8_t>(p1p2);
  if (data.empty()) return exchange(smartcard::Command1(kCLA, ins, p1, p2), nullptr);
  return exchange(smartcard::Command3(kCLA, ins, p1, p2, data), nullptr);
}

errors::Result<uint16_t> AppletImpl::count(uint8_t ins) {
  // The two bytes are decoded as BCD by NewBCD8; a decode failure is returned, and a good value is
  // narrowed to 16 bits.
  VK_TRY_ASSIGN(const auto data, command(ins, 0));
  if (data.size() != kCountSize) return tl::unexpected(BadSize(data.size(), kCountSize));
  VK_TRY_ASSIGN(const auto n, codec::bcd::NewBCD8(data));
  return static_cast<uint16_t>(n.ToLong());
}

errors::Result<uint16_t> AppletImpl::GetVersion() {
  VK_TRY_ASSIGN(const auto data, command(kInsGetVersion, 0));
  if (data.size() < kVersionSize) return tl::unexpected(BadSize(data.size(), kVersionSize));
  return bytes::BigEndian16(data);
}

errors::Result<uint16_t> AppletImpl::GetZReportCount() { return count(kInsGetZReportCount); }
errors::Result<uint16_t> AppletImpl::GetReceiptCount() { return count(kInsGetReceiptCount); }

// Each info getter sends its index or number as P1P2 and builds the result with the matching
// parser.
errors::Result<std::shared_ptr<const ZReportInfo>> AppletImpl::GetZReportInfo(uint16_t index) {
  return ParseData(command(kInsGetZReportInfo, index), NewZReportInfo);
}
errors::Result<std::shared_ptr<const ZReportInfo>> AppletImpl::GetZReportInfoByNumber(
    uint16_t number) {
  return ParseData(command(kInsGetZReportInfoByNumber, number), NewZReportInfo);
}
errors::Result<std::shared_ptr<const ReceiptInfo>> AppletImpl::GetReceiptInfo(uint16_t index) {
  return ParseData(command(kInsGetReceiptInfo, index), NewReceiptInfo);
}
errors::Result<std::shared_ptr<const Info>> AppletImpl::GetInfo() {
  return ParseData(command(kInsGetInfo, 0), NewInfo);
}
errors::Result<std::shared_ptr<const FiscalMemoryInfo>> AppletImpl::GetFiscalMemoryInfo() {
  return ParseData(command(kInsGetFiscalMemoryInfo, 0), NewFiscalMemoryInfo);
}

// Raw record reads return the answer data as it is, with no size check here.
errors::Result<bytes::Bytes> AppletImpl::GetZReport(uint16_t index) {
  return command(kInsGetZReport, index);
}
errors::Result<bytes::Bytes> AppletImpl::GetZReportByNumber(uint16_t number) {
  return command(kInsGetZReportByNumber, number);
}
errors::Result<bytes::Bytes> AppletImpl::GetReceipt(uint16_t index) {
  return command(kInsGetReceipt, index);
}
errors::Result<bytes::Bytes> AppletImpl::DumpZReportIndex(uint16_t offset) {
  return command(kInsDumpZReportIndex, offset);
}
errors::Result<bytes::Bytes> AppletImpl::DumpZReport(uint16_t index) {
  return command(kInsDumpZReport, index);
}
errors::Result<bytes::Bytes> AppletImpl::DumpReceiptIndex(uint16_t offset) {
  return command(kInsDumpReceiptIndex, offset);
}
errors::Result<bytes::Bytes> AppletImpl::DumpReceipt(uint16_t index) {
  return command(kInsDumpReceipt, index);
}
errors::Result<bytes::Bytes> AppletImpl::Initialize(bytes::View message) {
  return command(kInsInitialize, 0, message);
}
errors::Result<bytes::Bytes> AppletImpl::Lock(bytes::View challenge) {
  return command(kInsLock, 0, challenge);
}

// Acknowledgments, configuration, and Z-report opening and closing report only success or an
// error.
errors::Error AppletImpl::AckZReport(bytes::View ack) { return ErrorOf(command(kInsAckZReport, 0, ack)); }
errors::Error AppletImpl::AckReceipt(bytes::View ack) { return ErrorOf(command(kInsAckReceipt, 0, ack)); }
errors::Error AppletImpl::Configure(bytes::View config, uint8_t type) {
  // The configuration type goes in P1 and P2 is zero: type 2 gives P1P2 0x0200.
  return ErrorOf(command(kInsConfigure, static_cast<uint16_t>(type << 8), config));
}
// The Time and std::tm overloads send the same instruction and differ only in how PackTime builds
// the data.
errors::Error AppletImpl::OpenZReport(Time t) {
  return ErrorOf(command(kInsOpenZReport, 0, codec::bcd::PackTime(t)));
}
errors::Error AppletImpl::CloseZReport(Time t) {
  return ErrorOf(command(kInsCloseZReport, 0, codec::bcd::PackTime(t)));
}
errors::Error AppletImpl::OpenZReport(const std::tm& fields) {
  return ErrorOf(command(kInsOpenZReport, 0, codec::bcd::PackTime(fields)));
}
errors::Error AppletImpl::CloseZReport(const std::tm& fields) {
  return ErrorOf(command(kInsCloseZReport, 0, codec::bcd::PackTime(fields)));
}

// Reads 18 big-endian pairs and ignores any bytes past 36. An answer that ends at a pair boundary
// gives ErrEOF, one that ends inside a pair gives ErrUnexpectedEOF. Example: 10 bytes stop at i=5
// with ErrEOF; 11 bytes stop there with ErrUnexpectedEOF.
errors::Result<ZReportsStats> AppletImpl::GetZReportsStats() {
  VK_TRY_ASSIGN(const auto data, command(kInsGetZReportsStats, 0));
  std::array<uint16_t, kStatsValues> values{};
  for (size_t i = 0; i < kStatsValues; ++i) {
    const size_t at = 2 * i;
    if (at >= data.size()) return tl::unexpected(errors::ErrEOF);
    if (at + 2 > data.size()) return tl::unexpected(errors::ErrUnexpectedEOF);
    values[i] = bytes::BigEndian16(bytes::View(data).subspan(at, 2));
  }
  ZReportsStats stats;
  stats.total = values[0];
  stats.unacknowledged = values[1];
  // values[2] to values[17] fill the 16 numbers in order.
  std::copy(values.begin() + 2, values.end(), stats.numbers.begin());
  return stats;
}

errors::Result<OptionalTime> AppletImpl::RescanReceipts() {
  VK_TRY_ASSIGN(const auto data, command(kInsRescanReceipts, 0));
  // An answer that UnpackTime cannot read becomes an absent time rather than an error.
  auto t = codec::bcd::UnpackTime(data);
  if (!t) return OptionalTime();
  return OptionalTime(*t);
}

// ---- registration ----

errors::Result<RegisterAnswer> AppletImpl::registerOneStep(uint8_t ins, bool sale,
                                                                        bytes::View digest,
                                                                        bytes::View totalBlock) {
  // sale picks only the dump labels; the caller chooses the instruction.
  const Kind& kind = sale ? kSale : kRefund;
  // The whole answer is one piece, so the trace masks the key over the full answer length.
  VK_TRY_ASSIGN(const auto data, exchange(smartcard::Command3(kCLA, ins, 0, 0, bytes::Concat(digest, totalBlock)),
                                          [](size_t n) { return KeyWindowIn(n, 0, n); }));
  return SplitAndDump(data, &kind, digest, totalBlock, kind);
}

errors::Result<bytes::Bytes> AppletImpl::commitAndRead(int& step) {
  // step is set before each exchange, so on return it names the one that failed: 2 for the commit,
  // 3 for either read.
  step = 2;
  auto commit = command(kInsCommitRegistration, 0);
  if (!commit) return commit;
  // Step 3 covers both reads. At the nominal 229 bytes the key starts at byte 191, past the first
  // 128-byte piece, so the first trace masks nothing.
  step = 3;
  // The first read is traced before the whole length is known: its key bytes are those of
  // an answer of the usual size.
  auto first = exchange(smartcard::Command1(kCLA, kInsReadRegistration, kFirstPiece >> 8, kFirstPiece & 0xFF),
                        [](size_t n) { return KeyWindowIn(kNominalAnswerSize, 0, n); });
  if (!first) return first;
  // firstSize lets the second read treat the whole answer as firstSize + n bytes. With 128 and 101
  // bytes, the key is bytes [63, 95) of the second piece.
  const size_t firstSize = first->size();
  auto second =
      exchange(smartcard::Command1(kCLA, kInsReadRegistration, kSecondPiece >> 8, kSecondPiece & 0xFF),
               [firstSize](size_t n) { return KeyWindowIn(firstSize + n, firstSize, n); });
  if (!second) return second;
  // The pieces are joined before splitting, so the key's place depends only on the total length.
  return bytes::Concat(*first, *second);
}

// A failure sending the data is step 1, commitAndRead reports 2 or 3, and a split failure after
// both reads is reported as step 3.
ThreeStepResult AppletImpl::registerThreeStep(uint8_t ins, bool sale, bytes::View digest,
                                              bytes::View totalBlock) {
  const Kind& kind = sale ? kSale : kRefund;
  auto begun = command(ins, 0, bytes::Concat(digest, totalBlock));
  if (!begun) return {tl::unexpected(begun.error()), 1};
  int step = 2;
  auto data = commitAndRead(step);
  if (!data) return {tl::unexpected(data.error()), step};
  return {SplitAndDump(*data, &kind, digest, totalBlock, kind), 3};
}

// Redoes only the commit and the reads. The step 1 data is not known here, so no input dump is
// printed, and step is dropped so that only the error remains.
errors::Result<RegisterAnswer> AppletImpl::recover(bool sale) {
  const Kind& kind = sale ? kSale : kRefund;
  int step = 2;
  VK_TRY_ASSIGN(const auto data, commitAndRead(step));
  return SplitAndDump(data, nullptr, {}, {}, kind);
}

errors::Result<RegisterAnswer> AppletImpl::RegisterSaleReceipt(bytes::View digest,
                                                                            bytes::View totalBlock) {
  return registerOneStep(kInsRegisterSale, true, digest, totalBlock);
}
errors::Result<RegisterAnswer> AppletImpl::RegisterRefundReceipt(bytes::View digest,
                                                                              bytes::View totalBlock) {
  return registerOneStep(kInsRegisterRefund, false, digest, totalBlock);
}
ThreeStepResult AppletImpl::RegisterSaleReceipt3Step(bytes::View digest, bytes::View totalBlock) {
  return registerThreeStep(kInsRegisterSale3Step, true, digest, totalBlock);
}
ThreeStepResult AppletImpl::RegisterRefundReceipt3Step(bytes::View digest, bytes::View totalBlock) {
  return registerThreeStep(kInsRegisterRefund3Step, false, digest, totalBlock);
}
errors::Result<RegisterAnswer> AppletImpl::RegisterSaleReceipt3StepRecover() {
  return recover(true);
}
errors::Result<RegisterAnswer> AppletImpl::RegisterRefundReceipt3StepRecover() {
  return recover(false);
}

// P1 and P2 are both zero; the key is masked over the whole answer, as in a one-step registration.
errors::Result<RegisterAnswer> AppletImpl::GetLastRegisteredReceipt() {
  VK_TRY_ASSIGN(const auto data, exchange(smartcard::Command1(kCLA, kInsReadRegistration, 0, 0),
                                          [](size_t n) { return KeyWindowIn(n, 0, n); }));
  // Whatever the drive registered last, this read is labelled as a refund.
  return SplitAndDump(data, nullptr, {}, {}, kRefund);
}

std::unique_ptr<AppletImpl> NewApplet(smartcard::Card& card) { return std::make_unique<AppletImpl>(card); }

}  // namespace varkoll::applet::applet0300
