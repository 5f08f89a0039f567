/*
 * Applies the server's per-file acknowledgements. receiveV0300 counts the file as sent and turns
 * any non-accepting status into a stored file state. For an accepted file it saves an
 * acknowledgement record built from the ack's header and body. postponeFile and banTerminalID
 * apply a whole request's outcome, chosen by the send cycle, to one file at a time. Store failures
 * are logged and the caller carries on.
 */
#include "codec/bcd/bcd.h"
#include "errors/result.h"
#include "logger/logger.h"
#include "sender/internal.h"
#include "sender/sender.h"
#include "timetext/timetext.h"

namespace varkoll::sender {

namespace m5 = codec::message::message5;

namespace {

// The number an acknowledgement header carries from byte 8 on, as decimal text.
tl::expected<std::string, errors::Error> HeaderNumber(const bytes::Bytes& header) {
  constexpr size_t kSkip = 8;  // the server's own bytes (the terminal id) come first
  if (header.size() < kSkip) {
    return tl::unexpected(errors::Errorf("ack file header size %v byte, expected %v byte or more", header.size(), kSkip));
  }
  // The bytes after the skip are read as packed decimal, and the result is returned as its decimal
  // text.
  VK_TRY_ASSIGN(auto n, codec::bcd::NewBCD8(bytes::View(header).subspan(kSkip)));
  return n.String();
}

// Each of the six known types raises its own counter and the total (see Stats). Any other type is
// not counted at all.
void Count(sender::Stats& stats, storage::FileType type, const std::string& tid) {
  switch (static_cast<uint8_t>(type)) {
    case storage::kFullReceipt:
      stats.IncFullReceiptFilesSent(tid);
      break;
    case storage::kZReport:
      stats.IncZReportFilesSent(tid);
      break;
    case storage::kReceipt:
      stats.IncReceiptFilesSent(tid);
      break;
    case storage::kAdvanceReceipt:
      stats.IncAdvanceReceiptFilesSent(tid);
      break;
    case storage::kCreditReceipt:
      stats.IncCreditReceiptFilesSent(tid);
      break;
    case storage::kEncodedFullReceiptBody:
      stats.IncEncodedFullReceiptBodyFilesSent(tid);
      break;
    default:
      break;
  }
}

}  // namespace

void tcpSender::setState(storage::FileType fileType, const std::string& recID, const storage::FileState& state,
                         const std::string& notice) {
  // A failure is only logged, and the caller carries on.
  if (auto err = db_->SetFileState(fileType, recID, state, notice)) {
    logger::Errorf("failed to set file %v state %v: %+v", fileType.String(), state.String(), err);
  }
}

void tcpSender::receiveV0300(const std::string& factoryID, const std::string& terminalID,
                             const std::string& appletVersion, const m5::File& file, const m5::AckFile& ack) {
  const storage::FileType type(file.Type);
  // The file counts as sent whatever the status, rejections included.
  Count(stats_, type, terminalID);
  // The ack's Tag holds the RecID that Sync put in the request, having rewritten it there if it
  // differed. So the tag names the stored file.
  const std::string recID = detail::Text(ack.Tag);
  // Server text: it goes to the log through the logger's quoting and to the store as it is.
  const std::string notice = detail::Text(ack.Header);

  switch (ack.Status) {
    case m5::kAckAccepted:
      break;
    case m5::kAckRejected:
      logger::Warnf("file type %v for %v was rejected by server: %v", type.String(), terminalID, notice);
      setState(type, recID, storage::kStateRejected, notice);
      return;
    case m5::kAckInError:
      logger::Warnf("file type %v for %v was rejected by server because of error, trace file: %v", type.String(),
                    terminalID, notice);
      setState(type, recID, storage::kStateBad, notice);
      return;
    case m5::kAckUnknownType:
      logger::Warnf("file type %v for %v was rejected by server because of unrecognized file type", type.String(),
                    terminalID);
      setState(type, recID, storage::kStateBanned, notice);
      return;
    // Any status not listed puts the file into the ack-error state, with the server's header text
    // as the notice.
    default:
      logger::Warnf("received unrecognized status %x of ack file type %x for %v", ack.Status, file.Type, terminalID);
      setState(type, recID, storage::kStateAckError, notice);
      return;
  }

  storage::File rec;
  rec.RecID = recID;
  // The acknowledgement is stored under the ack type that matches the sent file's type, with the
  // sent file's RecID.
  rec.Type = storage::FileTypeToAckType(type);
  rec.Version = 1;
  rec.FactoryID = factoryID;
  rec.TerminalID = terminalID;
  rec.AppletVersion = appletVersion;
  // Receipts take their sequence, and Z reports their number, from the ack header. When reading it
  // fails, "0" is stored in its place so the record is still saved.
  if (type == storage::kFullReceipt || type == storage::kReceipt) {
    auto seq = HeaderNumber(ack.Header);
    if (!seq) logger::Errorf("failed to fetch receipt seq from ack file header : %+v", seq.error());
    rec.ReceiptSeq = seq ? *seq : "0";
  } else if (type == storage::kZReport) {
    auto number = HeaderNumber(ack.Header);
    if (!number) logger::Errorf("failed to fetch zreport number from ack file header : %+v", number.error());
    rec.CloseTime = number ? *number : "0";
  }
  rec.CreateTime = timetext::Short(std::chrono::system_clock::now());
  rec.Header = ack.Header;
  rec.Body = ack.Body;
  // Only acknowledgements that were saved raise IncTotalAckFilesReceived.
  if (auto err = db_->SaveAckFileSentRecFile(rec)) {
    logger::Errorf("failed to save ack file %v: %+v", rec.Type.String(), err);
    return;
  }
  stats_.IncTotalAckFilesReceived(terminalID);
  logger::Debugf("saved %v with RecID: %v", type.String(), recID);
}

void tcpSender::postponeFile(const m5::File& file) {
  const storage::FileType type(file.Type);
  const std::string recID = detail::Text(file.Tag);
  logger::Debugf("server did not accept %v record %v", type.String(), recID);
  if (auto err = db_->PostponeFile(type, recID, "postponed")) {
    logger::Errorf("failed to postpone %v record %v: %+v", type.String(), recID, err);
  }
}

void tcpSender::banTerminalID(const m5::File& file) {
  const storage::FileType type(file.Type);
  const std::string recID = detail::Text(file.Tag);
  // Marks only this one file, by its record id. Sync calls this for every file of a banned
  // request.
  if (auto err = db_->SetFileState(type, recID, storage::kStateBanned, "banned")) {
    logger::Errorf("failed to set file %v state: %+v", type.String(), err);
  }
}

}  // namespace varkoll::sender
