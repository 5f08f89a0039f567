/*
 * Runs one send cycle. Sync fetches files for each type up to that type's limit and groups them by
 * terminal. Each terminal then gets one request holding all its files, type by type. The reply's
 * status decides the outcome: acknowledgements are handled, the files are postponed or banned, the
 * terminal is reported as locked, or the limits are lowered. The whole cycle holds the statistics
 * lock, so it never overlaps VerifyFiscalSign or a Stats snapshot.
 */
#include <charconv>

#include "build_info/build_info.h"
#include "codec/terminal_id.h"
#include "logger/logger.h"
#include "sender/internal.h"
#include "sender/sender.h"

namespace varkoll::sender {

namespace m5 = codec::message::message5;
using codec::message::Message;

namespace {

// The types of one cycle, in the order their files go into a request.
constexpr storage::FileType kCycleTypes[] = {storage::kFullReceipt,    storage::kZReport,
                                             storage::kReceipt,        storage::kAdvanceReceipt,
                                             storage::kCreditReceipt,  storage::kEncodedFullReceiptBody};

// The applet version text as a number: all of it hexadecimal digits, or 0; capped at 0xFFFF.
uint16_t AppletVersionNumber(const std::string& text) {
  // For example, "0312" gives 0x0312, "10000" gives 0xFFFF, and "3.1" or "" gives 0. Out-of-range
  // text still moves ptr past every digit, so it reaches the cap rather than returning 0.
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 16);
  if (text.empty() || ptr != end) return 0;
  if (ec == std::errc::result_out_of_range || v > 0xFFFF) return 0xFFFF;
  if (ec != std::errc()) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::map<std::string, std::vector<storage::File>> tcpSender::collectFiles(
    storage::FileType fileType, std::map<std::string, std::string>& terminalFactory) {
  std::map<std::string, std::vector<storage::File>> out;
  // A fetch failure gives an empty map for this type, and the cycle goes on with the other types.
  auto files = db_->FetchFiles(fileType, SendLimit(fileType));
  if (!files) {
    logger::Errorf("failed to fetch %v files: %+v", fileType.String(), files.error());
    return out;
  }
  for (auto& f : *files) {
    // A terminal's factory id comes from the last file seen for it across all types. This map also
    // decides which terminals the cycle visits.
    terminalFactory[f.TerminalID] = f.FactoryID;
    std::string tid = f.TerminalID;
    out[tid].push_back(std::move(f));
  }
  return out;
}

std::vector<LockedStateInfo> tcpSender::Sync(bool tryAll) {
  std::lock_guard lock(stats_.mu);
  std::vector<LockedStateInfo> locked;

  std::map<std::string, std::string> terminalFactory;
  std::vector<std::map<std::string, std::vector<storage::File>>> byType;
  // byType keeps the order of kCycleTypes, which sets the order of the files in each request.
  for (storage::FileType t : kCycleTypes) byType.push_back(collectFiles(t, terminalFactory));

  // Terminals in ascending id text (the map's order).
  for (const auto& [tid, factoryID] : terminalFactory) {
    // A terminal whose id text does not parse gets no request in this cycle.
    auto id = codec::NewTerminalIDFromString(tid);
    if (!id) {
      logger::Errorf("bad terminal id value: %+v", id.error());
      continue;
    }
    m5::Request req;
    req.TerminalID = *id;
    req.LocalTime = std::chrono::system_clock::now();
    req.SenderInfo = overwriteSenderInfo_ ? *overwriteSenderInfo_
                                          : m5::SenderInfo{{}, "Varkoll", machineID_, build_info::Version()};
    std::string appletVersion;
    for (size_t k = 0; k < byType.size(); ++k) {
      auto it = byType[k].find(tid);
      if (it == byType[k].end()) continue;
      for (const storage::File& f : it->second) {
        if (f.Type == storage::kFullReceipt) {
          logger::Debugf("preparing to send full-receipt file %v-%016v", tid, f.ReceiptSeq);
        }
        m5::File ef;
        ef.Type = f.Type;
        ef.Version = f.Version;
        ef.Header = f.Header;
        ef.Body = f.Body;
        ef.CryptoParamSet = f.CryptoParamSet;
        ef.Tag = detail::Bytes(f.RecID);
        req.Files.push_back(std::move(ef));
        // appletVersion ends as the version of the last file added, and that version decides how
        // the acknowledgements are handled.
        appletVersion = f.AppletVersion;
      }
    }

    auto problems = req.Validate();
    for (const auto& err : problems) logger::Errorf("request validation error for %v: %+v", tid, err);
    // A request with any validation problem is not sent; every problem has already been logged.
    if (!problems.empty()) continue;
    auto body = req.Encode();
    if (!body) {
      logger::Errorf("failed to tlv encode request for %v: %+v", tid, body.error());
      continue;
    }
    Message frame{m5::kVersion, m5::kRequestTag, static_cast<int32_t>(body->size()), std::move(*body), {}};
    // With tryAll, every other address is tried after the live one fails. Otherwise only the next
    // address in turn is tried.
    Exchange ex = tryAll ? trySend(frame) : trySendSafe(frame);
    auto resp = readReply(tid, ex);
    // Without a usable reply, nothing is done for these files in this cycle.
    if (!resp) continue;

    const m5::StatusInfo& si = *resp->StatusInfo;
    logStatus(si, tid, false);
    bool acks = false;
    switch (si.StatusCode) {
      case m5::kReplyAccepted:
      case m5::kReplyNotice:
        acks = true;
        break;
      case m5::kReplyRetryLater:
        for (const auto& f : req.Files) postponeFile(f);
        break;
      case m5::kReplyNotActive:
        locked.push_back(LockedStateInfo{factoryID, tid, si.ReasonCode, si.Notice});
        break;
      case m5::kReplyBanned:
        for (const auto& f : req.Files) banTerminalID(f);
        break;
      case m5::kReplyTooBig:
      case m5::kReplyTooManyFiles:
        // A too-big reply for any one terminal lowers every type's limit by one for later fetches.
        // The rest of this cycle uses the files already fetched.
        lowerSendLimits();
        break;
      default:  // logged; nothing changes
        break;
    }
    if (!acks) continue;

    // Acknowledgements are matched to files by position, so a count mismatch drops the whole
    // reply.
    if (resp->AckFiles.size() != req.Files.size()) {
      logger::Warnf("request files count > response files count: %v != %v", req.Files.size(), resp->AckFiles.size());
      logger::Printf("%+v\n", *ex.reply);
      continue;
    }
    const uint16_t version = AppletVersionNumber(appletVersion);
    for (size_t k = 0; k < req.Files.size(); ++k) {
      m5::AckFile& ack = resp->AckFiles[k];
      const m5::File& file = req.Files[k];
      // The request's tag wins, so the stored acknowledgement is filed under the sent record's id.
      if (ack.Tag != file.Tag) {
        logger::Warnf("request file %v tag %x != response file tag %x, will rewrite response file tag", k, file.Tag,
                      ack.Tag);
        ack.Tag = file.Tag;
      }
      // Only applet versions 0x03xx are handled. For example, "0312" goes on, while "0412" or an
      // unparsable version (0) is only logged.
      if ((version >> 8) == 0x03) {
        receiveV0300(factoryID, tid, appletVersion, file, ack);
      } else {
        logger::Errorf("unrecognized version: %04x", version);
      }
    }
  }
  return locked;
}

}  // namespace varkoll::sender
