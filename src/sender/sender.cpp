/*
 * Implements the TCP sender around one statistics block guarded by stats_.mu. Sync,
 * VerifyFiscalSign and Stats each hold that lock for their whole run, and send, trySend and
 * readReply run inside those calls. An exchange tries the last live server first and then others,
 * recording each address's error in an Exchange. readReply checks the reply stage by stage before
 * its status is logged and acted on. The per-type send limits bound each fetch and fall by one on
 * over-size replies.
 */
#include "sender/sender.h"

#include <algorithm>
#include <ctime>
#include <random>

#include "codec/tlv/tlv.h"
#include "fmt/fmt.h"
#include "logger/logger.h"
#include "netio/netio.h"
#include "sender/internal.h"

namespace varkoll::sender {

namespace m5 = codec::message::message5;
using codec::message::Message;

const errors::Error ErrIllegalArgument = errors::New("illegal argument");
const errors::Error ErrTryLater = errors::New("try later");

namespace {
// operator[] creates a zero counter for a new terminal id before the increment.
void Add(Counts& m, const std::string& tid) { ++m[tid]; }
}  // namespace

// Each per-type increment also raises TotalFilesSent, so the total covers every file of the six
// types.
void Stats::IncFullReceiptFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(FullReceiptFilesSent, tid);
}
void Stats::IncZReportFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(ZReportFilesSent, tid);
}
void Stats::IncReceiptFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(ReceiptFilesSent, tid);
}
void Stats::IncAdvanceReceiptFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(AdvanceReceiptFilesSent, tid);
}
void Stats::IncCreditReceiptFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(CreditReceiptFilesSent, tid);
}
void Stats::IncEncodedFullReceiptBodyFilesSent(const std::string& tid) {
  Add(TotalFilesSent, tid);
  Add(EncodedFullReceiptBodyFilesSent, tid);
}
void Stats::IncTotalAckFilesReceived(const std::string& tid) { Add(TotalAckFilesReceived, tid); }

// Overwrites dst's matching keys from src. Keys that are only in dst stay.
void copyMap(Counts& dst, const Counts& src) {
  for (const auto& [k, v] : src) dst[k] = v;
}

tcpSender::tcpSender(std::vector<std::string> addresses, std::chrono::nanoseconds connectTimeout,
                     std::shared_ptr<storage::DB> db, uint32_t fullReceiptLimit, uint32_t receiptLimit,
                     uint32_t zreportLimit, std::string machineID,
                     std::optional<m5::SenderInfo> overwriteSenderInfo)
    : addresses_(std::move(addresses)),
      connectTimeout_(connectTimeout),
      db_(std::move(db)),
      sendFullReceiptFilesCountLimit_(fullReceiptLimit),
      sendReceiptFilesCountLimit_(receiptLimit),
      sendZReportFilesCountLimit_(zreportLimit),
      machineID_(std::move(machineID)),
      overwriteSenderInfo_(std::move(overwriteSenderInfo)) {}

tl::expected<std::shared_ptr<tcpSender>, errors::Error> NewTCPSender(
    std::vector<std::string> addresses, std::chrono::nanoseconds connectTimeout, std::shared_ptr<storage::DB> db,
    uint32_t fullReceiptLimit, uint32_t receiptLimit, uint32_t zreportLimit, std::string machineID,
    std::optional<m5::SenderInfo> overwriteSenderInfo) {
  auto s = std::make_shared<tcpSender>(std::move(addresses), connectTimeout, std::move(db), fullReceiptLimit,
                                       receiptLimit, zreportLimit, std::move(machineID),
                                       std::move(overwriteSenderInfo));
  // Summed in 64 bits: three limits near 2^32 must not wrap round to a small total.
  uint64_t sum = 0;
  // The sum covers all six types, including those with no constructor argument.
  for (storage::FileType t : {storage::kFullReceipt, storage::kZReport, storage::kReceipt, storage::kAdvanceReceipt,
                              storage::kCreditReceipt, storage::kEncodedFullReceiptBody}) {
    sum += s->SendLimit(t);
  }
  // A sum equal to the maximum is allowed.
  if (sum > kMaxSendFilesCount) {
    return tl::unexpected(
        errors::Wrapf(ErrIllegalArgument, "summ of send files count limit should not exceed %v", kMaxSendFilesCount));
  }
  return s;
}

uint32_t tcpSender::SendLimit(storage::FileType fileType) const {
  // Any other type gets a limit of 0.
  switch (static_cast<uint8_t>(fileType)) {
    case storage::kFullReceipt:
      return sendFullReceiptFilesCountLimit_;
    case storage::kZReport:
      return sendZReportFilesCountLimit_;
    case storage::kReceipt:
      return sendReceiptFilesCountLimit_;
    case storage::kAdvanceReceipt:
      return sendAdvanceReceiptFilesCountLimit_;
    case storage::kCreditReceipt:
      return sendCreditReceiptFilesCountLimit_;
    case storage::kEncodedFullReceiptBody:
      return sendEncodedFullReceiptFilesCountLimit_;
    default:
      return 0;
  }
}

void tcpSender::lowerSendLimits() {
  for (uint32_t* l : {&sendFullReceiptFilesCountLimit_, &sendZReportFilesCountLimit_, &sendReceiptFilesCountLimit_,
                      &sendAdvanceReceiptFilesCountLimit_, &sendCreditReceiptFilesCountLimit_,
                      &sendEncodedFullReceiptFilesCountLimit_}) {
    // Each limit falls by one; a limit of 1 or 0 stays as it is. For example, 10 becomes 9.
    if (*l > 1) --*l;
  }
}

// --- one exchange ----------------------------------------------------------------------

tl::expected<Message, errors::Error> tcpSender::send(const std::string& address, const Message& request) {
  const auto start = std::chrono::steady_clock::now();
  struct Elapsed {
    sender::Stats& stats;
    std::chrono::steady_clock::time_point start;
    ~Elapsed() { stats.LastSendReceiveDuration = std::chrono::steady_clock::now() - start; }
  } elapsed{stats_, start};
  // When transport_ is set, it replaces the whole network exchange.
  if (transport_) return transport_(address, request);

  auto conn = netio::Dial(address, connectTimeout_);
  if (!conn) {
    logger::Warnf("failed to connect to %v: %v", address, conn.error());
    return tl::unexpected(conn.error());
  }
  // One bound for the write and the read together, so that a server that accepts and then
  // stays silent cannot hold the statistics lock for ever.
  const netio::Deadline deadline = netio::After(exchangeTimeout_);
  netio::SocketWriter w(conn->Get(), deadline);
  Message out = request;
  codec::IOResult wr = out.Write(w);
  if (wr.err) {
    logger::Errorf("failed to send to %v: %v", address, wr.err);
    return tl::unexpected(wr.err);
  }
  logger::Debugf("connected and sent %v bytes to %v", wr.n, address);

  netio::SocketReader r(conn->Get(), deadline);
  Message reply;
  // The reply is read with the request's protocol version.
  reply.Version = request.Version;
  codec::IOResult rd = reply.Read(r, -1, false);
  if (rd.err) {
    logger::Errorf("failed to read from %v: %v", address, rd.err);
    return tl::unexpected(rd.err);
  }
  logger::Debugf("got %v bytes from %v", rd.n, address);
  return reply;
}

// --- server choice ---------------------------------------------------------------------

std::vector<std::string> tcpSender::shuffle(const std::vector<std::string>& addresses) const {
  std::vector<std::string> out = addresses;
  // The seed is the clock in whole seconds, so calls within the same second give the same order.
  std::mt19937_64 rng(static_cast<uint64_t>(std::time(nullptr)));
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::string tcpSender::nextServerAddress() {
  if (addresses_.empty()) return {};
  // The index is computed in 64 bits before taking the remainder, so the step wraps to 0: with 3
  // addresses, index 2 moves to 0.
  currentAddress_ = static_cast<int>((static_cast<int64_t>(currentAddress_) + 1) % static_cast<int64_t>(addresses_.size()));
  return addresses_[static_cast<size_t>(currentAddress_)];
}

bool tcpSender::tryLive(const Message& request, const std::string& live, Exchange& ex) {
  if (live.empty()) return false;
  auto r = send(live, request);
  if (r) {
    ex.reply = std::move(*r);
    return true;
  }
  ex.errs[live] = r.error();
  // A failed live server is forgotten, so the next exchange picks a server afresh.
  stats_.LiveAddress.clear();
  return false;
}

bool tcpSender::tryOther(const Message& request, const std::string& address, Exchange& ex) {
  auto r = send(address, request);
  if (!r) {
    ex.errs[address] = r.error();
    return false;
  }
  // The first other server that answers becomes the live one and sets the online time.
  stats_.LiveAddress = address;
  stats_.LastOnlineTime = std::chrono::system_clock::now();
  logger::Infof("set live server address: %v", address);
  ex.reply = std::move(*r);
  return true;
}

Exchange tcpSender::trySend(const Message& request) {
  Exchange ex;
  const std::string live = stats_.LiveAddress;
  if (tryLive(request, live, ex)) return ex;
  // Every address except the failed live one is tried in random order until one answers. The
  // errors of all the failed ones stay in ex.errs.
  for (const std::string& addr : shuffle(addresses_)) {
    if (addr != live && tryOther(request, addr, ex)) break;
  }
  return ex;
}

Exchange tcpSender::trySendSafe(const Message& request) {
  Exchange ex;
  const std::string live = stats_.LiveAddress;
  if (tryLive(request, live, ex) || addresses_.empty()) return ex;
  std::string addr = nextServerAddress();
  // If the next address in turn is the live one just tried, the one after it is used. With a
  // single address, that is the live one again.
  if (addr == live) addr = nextServerAddress();
  tryOther(request, addr, ex);
  return ex;
}

// --- reading a reply -------------------------------------------------------------------

std::optional<m5::Response> tcpSender::readReply(const std::string& terminalID, const Exchange& ex) {
  if (!ex.reply) {
    logger::Warnf("no reply received");
    for (const auto& [addr, err] : ex.errs) logger::Warnf("error when read response from %v: %+v", addr, err);
    return std::nullopt;
  }
  const Message& reply = *ex.reply;
  // The reply is checked in stages: TLV tag, TLV decode, response decode, then validation. The
  // first failure drops it.
  if (reply.TlvTag != m5::kResponseTag) {
    logger::Warnf("bad response tlv tag %02x read for %v", reply.TlvTag, terminalID);
    return std::nullopt;
  }
  auto decoded = codec::tlv::Decode(reply.TlvBody);
  if (decoded.err) {
    logger::Errorf("failed to decode tlv response for %v: %+v", terminalID, decoded.err);
    return std::nullopt;
  }
  m5::Response resp;
  if (auto err = resp.Decode(decoded.tvs)) {
    logger::Errorf("failed to decode response for %v: %+v", terminalID, err);
    return std::nullopt;
  }
  auto problems = resp.Validate();
  for (const auto& err : problems) logger::Errorf("response validation error for %v: %+v", terminalID, err);
  // Any validation problem drops the reply, after every problem has been logged.
  if (!problems.empty()) return std::nullopt;
  return resp;
}

void logStatus(const m5::StatusInfo& si, const std::string& tid, bool query) {
  // The cycle lowers its limits on 102 and 104 and says so; a query of one file does not.
  const std::string decrease = "will decrease files count";
  switch (si.StatusCode) {
    case m5::kReplyAccepted:
      logger::Debugf("server status response is ok");
      return;
    case m5::kReplyNotice:
      logger::Infof("got notice for %v: %v", tid, si.Notice);
      return;
    case m5::kReplyRetryLater:
      logger::Errorf("server status response is retry for %v: %v", tid, si.Notice);
      return;
    case m5::kReplyNotActive:
      logger::Errorf("server status response is not active for %v: %v", tid, si.Notice);
      return;
    case m5::kReplyBanned:
      logger::Warnf("banned %v", tid);
      return;
    case m5::kReplyBadSyntax:
      logger::Errorf("server status response is bad message syntax for %v: %v", tid, si.Notice);
      return;
    case m5::kReplyBadStruct:
      logger::Errorf("server status response is bad message struct for %v: %v", tid, si.Notice);
      return;
    case m5::kReplyTooBig:
      // A query logs the server's notice in place of the decrease text.
      logger::Errorf("server status response is too big message for %v: %v", tid, query ? si.Notice : decrease);
      return;
    case m5::kReplyBadCrc32:
      logger::Errorf("server status response is bad message crc32 for %v: trace file %v", tid, si.Notice);
      return;
    case m5::kReplyTooManyFiles:
      // In a query, a too-many-files status falls through to the unrecognized message.
      if (!query) {
        logger::Errorf("server status response is too many files for %v: %v", tid, decrease);
        return;
      }
      break;
    default:
      break;
  }
  logger::Errorf("unrecognized server status response %x for %v: %v", si.StatusCode, tid, si.Notice);
}

// --- the fiscal-sign query -------------------------------------------------------------

tl::expected<bool, errors::Error> tcpSender::VerifyFiscalSign(const codec::TerminalID& tid,
                                                              const codec::bcd::BCD8& receiptSeq,
                                                              const std::tm& receiptTime, bytes::View fiscalSign) {
  std::lock_guard lock(stats_.mu);
  const std::string tidText = tid.String();

  m5::File file;
  // The header is the receipt sequence bytes, then the packed receipt time, then the fiscal sign,
  // back to back.
  file.Type = 0xC8;
  file.Version = 1;
  const auto& seq = receiptSeq.Raw();
  const auto packed = codec::bcd::PackTime(receiptTime);
  file.Header.assign(seq.begin(), seq.end());
  file.Header.insert(file.Header.end(), packed.begin(), packed.end());
  file.Header.insert(file.Header.end(), fiscalSign.begin(), fiscalSign.end());
  m5::Request req;
  req.TerminalID = tid;
  req.LocalTime = std::chrono::system_clock::now();
  req.Files.push_back(std::move(file));

  auto body = req.Encode();
  if (!body) {
    logger::Errorf("failed to tlv encode request for %v: %+v", tidText, body.error());
    return tl::unexpected(body.error());
  }
  Message frame{m5::kVersion, m5::kRequestTag, static_cast<int32_t>(body->size()), std::move(*body), {}};
  // Always uses trySend, so every server is tried after the live one.
  Exchange ex = trySend(frame);
  auto resp = readReply(tidText, ex);
  // Any failure to get a valid reply becomes ErrTryLater, with the details only in the log.
  if (!resp) return tl::unexpected(ErrTryLater);

  const m5::StatusInfo& si = *resp->StatusInfo;
  logStatus(si, tidText, true);
  if (si.StatusCode != m5::kReplyAccepted && si.StatusCode != m5::kReplyNotice) return tl::unexpected(ErrTryLater);
  if (resp->AckFiles.size() != 1) {
    logger::Warnf("request files count > response files count: %v != %v", 1, resp->AckFiles.size());
    logger::Printf("%+v\n", *ex.reply);
    return tl::unexpected(ErrTryLater);
  }
  // Returns true only when the server accepted the single file. Any other ack status gives false
  // rather than an error.
  return resp->AckFiles[0].Status == m5::kAckAccepted;
}

// --- the snapshot ----------------------------------------------------------------------

dto::SenderStatus tcpSender::Stats() {
  // Holding the lock keeps the snapshot from seeing a running cycle's counts half updated.
  std::lock_guard lock(stats_.mu);
  dto::SenderStatus s;
  s.LiveAddress = stats_.LiveAddress;
  s.LastSendReceiveDuration = fmt::DurationText(stats_.LastSendReceiveDuration);
  s.LastOnlineTime = stats_.LastOnlineTime;
  copyMap(s.TotalFilesSent, stats_.TotalFilesSent);
  copyMap(s.FullReceiptFilesSent, stats_.FullReceiptFilesSent);
  copyMap(s.ReceiptFilesSent, stats_.ReceiptFilesSent);
  copyMap(s.AdvanceReceiptFilesSent, stats_.AdvanceReceiptFilesSent);
  copyMap(s.CreditReceiptFilesSent, stats_.CreditReceiptFilesSent);
  copyMap(s.EncodedFullReceiptBodyFilesSent, stats_.EncodedFullReceiptBodyFilesSent);
  copyMap(s.ZReportFilesSent, stats_.ZReportFilesSent);
  copyMap(s.TotalAckFilesReceived, stats_.TotalAckFilesReceived);
  return s;
}

}  // namespace varkoll::sender
