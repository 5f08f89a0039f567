/*
 * Runs the acknowledgement pass behind the "Ack" method. Stored acknowledgement files are fetched
 * per type up to AckLimit and grouped by type and terminal in a PassState. Each terminal then gets
 * one drive transaction: receipt and Z-report acknowledgements go to the applet, and the other
 * types are only counted. Each file's outcome is kept in its Error field and in the reply counts.
 * File states are written only after every drive is done, and a terminal whose transaction failed
 * keeps its files untouched. The whole pass holds the drive lock.
 */
#include "api/ack.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/methods.h"
#include "api/queue.h"
#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/record.h"
#include "applet/sw.h"
#include "codec/factory_id.h"
#include "logger/logger.h"
#include "terminal/terminal.h"

namespace varkoll::api {

namespace {

using Clock = std::chrono::steady_clock;
using storage::File;
using storage::FileType;

// The drive's answer to an acknowledgement it already took: the file counts as handed over.
constexpr uint16_t kSwReceiptNotFound = 0x9008;

// The acknowledgement types a pass visits, in the order of the store's pairs.
constexpr uint8_t kAckTypes[] = {storage::kFullReceiptAck, storage::kZReportAck, storage::kReceiptAck,
                                 storage::kAdvanceReceiptAck, storage::kCreditReceiptAck,
                                 storage::kEncodedFullReceiptBodyAck};

// Terminal id text -> the fetched files of one type, in fetch order.
using AckLists = std::map<std::string, std::vector<File>>;

// Filled by collectAckFiles before any drive is touched and only read afterwards, so the vector
// pointers handed out by ListOf stay valid for the whole drive loop. Both maps are ordered, so
// terminals are visited in ascending order of their id text.
struct PassState {
  std::map<std::string, std::string> terminals;  // terminal id text -> factory id text
  std::map<uint8_t, AckLists> lists;             // acknowledgement type -> its lists
};

void collectAckFiles(Api& api, FileType type, PassState& pass) {
  // A failed fetch is logged and skips only this type. It makes no list entry, so ListOf later
  // yields nullptr and those files keep their state. An empty result still makes an empty entry.
  auto files = api.settings().db->FetchFiles(type, AckLimit(api, type));
  if (!files) {
    logger::Errorf("failed to fetch %v files: %+v", type.String(), files.error());
    return;
  }
  AckLists& lists = pass.lists[type];
  for (File& f : *files) {
    // When files of one terminal carry different factory ids, the last file fetched decides which
    // drive the terminal's transaction goes to.
    pass.terminals[f.TerminalID] = f.FactoryID;
    lists[f.TerminalID].push_back(std::move(f));
  }
}

// Yields nullptr when the type was not fetched or the terminal has no file of it; every Ack helper
// returns at once on nullptr.
std::vector<File>* ListOf(PassState& pass, FileType type, const std::string& terminalID) {
  auto t = pass.lists.find(type);
  if (t == pass.lists.end()) return nullptr;
  auto l = t->second.find(terminalID);
  return l == t->second.end() ? nullptr : &l->second;
}

// Books the drive's answer to one acknowledgement; true on success. A 9008 (the drive has it
// already) is no failure and leaves no trace.
bool Outcome(const errors::Error& err, File& f, dto::AckReply& reply) {
  // There are three outcomes. No error adds to SuccessCount. Status 9008 counts nowhere and leaves
  // f.Error empty, so the file is later written "ack". Any other error sets f.Error (later
  // "ack-error") and adds to ErrorCount; it adds an error record only when the error carries a
  // drive status word. reply.Errors must already hold a list.
  if (!err) {
    ++reply.SuccessCount;
    return true;
  }
  const auto* sw = errors::As<applet::SW>(err);
  if (sw != nullptr && sw->Code == kSwReceiptNotFound) return false;
  if (sw != nullptr) reply.Errors->push_back(dto::ErrorRecord{sw->Code, sw->Text(), std::nullopt});
  f.Error = err;
  ++reply.ErrorCount;
  return false;
}

// Follows the same rule as Outcome, so callers log as failures exactly the errors that Outcome
// booked, and never the 9008 answers.
bool Failed(const errors::Error& err) {
  if (!err) return false;
  const auto* sw = errors::As<applet::SW>(err);
  return sw == nullptr || sw->Code != kSwReceiptNotFound;
}

// Receipt acknowledgements (types 21 and 23): the cache key goes first, whatever the drive says.
void AckReceipts(Api& api, applet::applet0300::Applet& applet, std::vector<File>* files, bool full,
                 dto::AckReply& reply) {
  if (files == nullptr) return;
  for (File& f : *files) {
    // Done before the drive command, so a failed acknowledgement drops the key too.
    deleteReceiptIDCache(api, f.TerminalID, f.ReceiptSeq);
    errors::Error err = applet.AckReceipt(f.Body);
    if (Outcome(err, f, reply)) {
      // full only picks the log wording; the drive command is AckReceipt either way.
      if (full) {
        logger::Debugf("ack full receipt seq %v for %v successful", f.ReceiptSeq, f.TerminalID);
      } else {
        logger::Debugf("ack receipt seq %v for %v successful", f.ReceiptSeq, f.TerminalID);
      }
    } else if (Failed(err)) {
      if (full) {
        logger::Errorf("failed to ack full receipt %v for %v: %+v", f.ReceiptSeq, f.TerminalID, err);
      } else {
        logger::Errorf("failed to ack receipt %v for %v: %+v", f.ReceiptSeq, f.TerminalID, err);
      }
    }
  }
}

void AckZReports(applet::applet0300::Applet& applet, std::vector<File>* files, dto::AckReply& reply) {
  if (files == nullptr) return;
  for (File& f : *files) {
    errors::Error err = applet.AckZReport(f.Body);
    if (Outcome(err, f, reply)) {
      logger::Debugf("ack zreport close time %v for %v successful", f.CloseTime, f.TerminalID);
    } else if (Failed(err)) {
      logger::Errorf("failed to ack zreport closetime %v for %v: %+v", f.CloseTime, f.TerminalID, err);
    }
  }
}

// Types 24, 25 and 29: the server's answer is all they need.
void AckWithoutDrive(std::vector<File>* files, const char* format, dto::AckReply& reply) {
  // Nothing is sent to a drive: every file counts as a success and keeps an empty Error, so it is
  // written "ack". format takes the type, the create time and the terminal id, in that order.
  if (files == nullptr) return;
  for (const File& f : *files) {
    ++reply.SuccessCount;
    logger::Debugf(format, f.Type.String(), f.CreateTime, f.TerminalID);
  }
}

// A drive that lists unacknowledged receipts but cannot give the first one is told to rebuild
// its list.
void ReceiptCountRepair(applet::applet0300::Applet& applet) {
  // For example, a count of 3 with GetReceipt(1) failing triggers RescanReceipts, while a count of
  // 0 or a readable first receipt does nothing. The GetReceipt error itself is dropped. Every
  // failure is only logged and never fails the drive transaction.
  auto count = applet.GetReceiptCount();
  if (!count) {
    logger::Errorf("failed to get receipts count: %+v", count.error());
    return;
  }
  if (*count == 0) return;
  if (applet.GetReceipt(1)) return;
  logger::Debugf("found unack receipts count %v, will rescan all receipts", *count);
  auto first = applet.RescanReceipts();
  if (!first) {
    logger::Errorf("failed to rescan receipts: %+v", first.error());
    return;
  }
  logger::Debugf("first unack receipt time: %v", applet::applet0300::LongTimeOrNil(*first));
}

// Receipts the drive still lists whose files were lost are stored again for sending.
void DuplicateReceiptRepair(Api& api, applet::applet0300::Applet& applet, const codec::FactoryID& factoryID) {
  logger::Debug("will try to get and queue receipts to send");
  // The result is the number of receipts queued; a failure is logged and does not fail the drive
  // transaction.
  auto n = getAndQueueReceiptsToSend(api, applet, factoryID);
  if (!n) {
    logger::Errorf("failed to get and queue receipts to send: %+v", n.error());
    return;
  }
  logger::Debugf("got and queued receipts to send: %v", *n);
}

}  // namespace

// Full-receipt and Z-report acknowledgements share the Z-report limit. The advance, credit and
// encoded-body types use Api accessors that return kAckOtherFilesLimit. Any other type gets 1.
uint32_t AckLimit(const Api& api, storage::FileType ackType) {
  switch (static_cast<uint8_t>(ackType)) {
    case storage::kFullReceiptAck:  // full receipts go by the Z-report limit
    case storage::kZReportAck:
      return api.settings().ackZReportsLimit;
    case storage::kReceiptAck:
      return api.settings().ackReceiptsLimit;
    case storage::kAdvanceReceiptAck:
      return api.ackAdvancReceiptsLimit();
    case storage::kCreditReceiptAck:
      return api.ackCreditReceiptsLimit();
    case storage::kEncodedFullReceiptBodyAck:
      return api.ackEncodedFullReceiptsLimit();
    default:
      return 1;
  }
}

errors::Error AckReceivedFiles(Api& api, dto::AckReply& reply, AckPassTimes* times) {
  // Held from the fetch to the last state write. The transactions below call terminal::Execute
  // directly rather than OnDrive, because OnDrive locks this same non-recursive mutex and would
  // deadlock.
  std::lock_guard<std::mutex> driveLock(api.DriveLock());
  // Engaged before the store check, so even the early "file store is not open" reply carries an
  // empty error list, and Outcome can always push into it.
  reply.Errors.emplace();
  if (!api.settings().db) return NewErrorRpc(kTryLater, "file store is not open");
  storage::DB& db = *api.settings().db;
  const auto t0 = Clock::now();

  PassState pass;
  for (uint8_t type : kAckTypes) collectAckFiles(api, type, pass);
  const auto t1 = Clock::now();

  // The first drive that could not be reached; its terminal's files keep their state.
  errors::Error first;
  std::map<std::string, bool> skipped;
  for (const auto& [boundTerminalID, factoryText] : pass.terminals) {
    // A plain reference: clang 14 cannot capture a structured binding in a lambda.
    const auto& terminalID = boundTerminalID;
    // An unreadable factory id marks every file of the terminal with that error. The terminal is
    // not added to skipped, so those files are written "ack-error" below, but the reply counts do
    // not change.
    auto factoryID = codec::NewFactoryID2(factoryText);
    if (!factoryID) {
      logger::Errorf("illegal factory id value: %+v", factoryID.error());
      // No drive can take these: marked so, rather than "ack" for acknowledgements no drive got.
      for (auto& [type, lists] : pass.lists) {
        if (auto l = lists.find(terminalID); l != lists.end())
          for (File& f : l->second) f.Error = factoryID.error();
      }
      continue;
    }
    errors::Error err = terminal::Execute(*factoryID, [&](smartcard::Card& card, uint16_t version) -> errors::Error {
      // Each drive overwrites this, so the reply shows the version of the last drive reached. It
      // is written before the version test, so a refused version is still reported.
      reply.AppletVersion = fmt::Sprintf("%04x", version);
      if (!applet::applet0300::IsSupportedVersion(version)) return NewErrorRpc(kUnsupportedAppletVersion);
      auto applet = applet::applet0300::NewApplet(card);
      // Full receipts go before receipts and Z-reports, and the repairs run last. A failed single
      // file does not fail the transaction; only the version test and Execute itself can.
      AckReceipts(api, *applet, ListOf(pass, storage::kFullReceiptAck, terminalID), true, reply);
      AckReceipts(api, *applet, ListOf(pass, storage::kReceiptAck, terminalID), false, reply);
      AckZReports(*applet, ListOf(pass, storage::kZReportAck, terminalID), reply);
      AckWithoutDrive(ListOf(pass, storage::kAdvanceReceiptAck, terminalID),
                      "ack advance receipt type %v createtime %v for %v successful", reply);
      AckWithoutDrive(ListOf(pass, storage::kCreditReceiptAck, terminalID),
                      "ack creadit receipt type %v createtime %v for %v successful", reply);
      AckWithoutDrive(ListOf(pass, storage::kEncodedFullReceiptBodyAck, terminalID),
                      "ack encoded full receipt type %v createtime %v for %v successful", reply);
      if (api.settings().fixIssueWhenReceiptCountMismatch) ReceiptCountRepair(*applet);
      if (api.settings().fixIssueWhenDupReceiptRemainsUnsent) DuplicateReceiptRepair(api, *applet, *factoryID);
      return nullptr;
    });
    // A failed transaction keeps all of the terminal's files out of the state step, so they stay
    // "new" and are fetched again on the next pass. Only the first such error is returned.
    if (err) {
      skipped[terminalID] = true;
      if (!first) first = err;
    }
  }
  const auto t2 = Clock::now();

  for (auto& [type, lists] : pass.lists) {
    // States are written under the record file type that the acknowledgement type maps to, one
    // call per file keyed by RecID. A failed write is logged and does not change the returned
    // error.
    const FileType recType = storage::AckTypeToFileType(type);
    for (auto& [terminalID, files] : lists) {
      if (skipped.count(terminalID)) continue;
      for (const File& f : files) {
        const bool ok = !f.Error;
        if (errors::Error err = db.SetRecAckFileStates(recType, f.RecID, ok ? storage::kStateAck : storage::kStateAckError,
                                                       ok ? std::string() : f.Error.Text()))
          logger::Errorf("failed to update %v file state: %+v", recType.String(), err);
      }
    }
  }
  if (times != nullptr) {
    times->collect = t1 - t0;
    times->drives = t2 - t1;
    times->states = Clock::now() - t2;
  }
  // Drive failures come back through RpcError only after every other terminal's states are
  // written.
  if (first) return RpcError(first);
  return nullptr;
}

errors::Error Ack(Api& api, const CallContext&, const dto::Empty&, dto::AckReply& reply) {
  return AckReceivedFiles(api, reply);
}

void RegisterAckMethods(Dispatcher& d, Api& api) {
  // The handler keeps a reference to api, so the Api object must outlive the dispatcher.
  AddHandler<dto::Empty, dto::AckReply>(
      d, "Ack", [&api](const CallContext& ctx, const dto::Empty& args, dto::AckReply& r) {
        return Ack(api, ctx, args, r);
      });
}

}  // namespace varkoll::api
