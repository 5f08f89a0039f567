/*
 * Serves the store and delivery methods of the API. Each handler reads the Api's settings and
 * answers "try later" when the file store is absent. It turns storage results into reply fields or
 * RPC errors. Table names from requests are mapped to file types through one fixed table, so an
 * unknown name never reaches the store. The two counting handlers share one helper that keeps only
 * files in the new state. The sync and clean requests are passed to the triggers the background
 * loops wait on, and RegisterStoreMethods binds each handler to a reference of the Api.
 */
#include "api/store_methods.h"

#include <array>
#include <utility>

#include "api/methods.h"
#include "logger/logger.h"
#include "timetext/timetext.h"

namespace varkoll::api {
namespace {

// Ten names: five file tables and their five acknowledgement tables. ListFiles and SetFileState
// act only on these names; any other name yields no type.
constexpr std::array<std::pair<std::string_view, storage::FileType>, 10> kFileTables{{
    {"FullReceiptFiles", storage::kFullReceipt},
    {"ZReportFiles", storage::kZReport},
    {"ReceiptFiles", storage::kReceipt},
    {"AdvanceReceiptFiles", storage::kAdvanceReceipt},
    {"CreditReceiptFiles", storage::kCreditReceipt},
    {"FullReceiptAckFiles", storage::kFullReceiptAck},
    {"ZReportAckFiles", storage::kZReportAck},
    {"ReceiptAckFiles", storage::kReceiptAck},
    {"AdvanceReceiptAckFiles", storage::kAdvanceReceiptAck},
    {"CreditReceiptAckFiles", storage::kCreditReceiptAck},
}};

// A service started without a store answers "try later" instead of failing on a null.
errors::Error NoStore() { return NewErrorRpc(kTryLater, "file store is not open"); }

// Only files that wait in "new" count: postponed ones are retried on their own schedule.
errors::Error CountNew(Api& api, const std::vector<storage::FileType>& types, const char* failure,
                       dto::FilesCountReply& reply) {
  const auto& db = api.settings().db;
  if (!db) return NoStore();
  storage::FilesCount count =
      db->GetFilesCountOfState([](const storage::FileState& s) { return s == storage::kStateNew; }, types);
  if (count.Err) {
    logger::Errorf(failure, count.Err);
    return NewErrorRpc(kTryLater, FullText(count.Err));
  }
  // The total is the sum over terminals, e.g. {T1: 3, T2: 2} gives Count 5. The map is moved into
  // the reply only after the loop, so the sum has to come first.
  reply.Count = 0;
  for (const auto& [terminal, n] : count.ByTerminalID) reply.Count += n;
  reply.TerminalID = std::move(count.ByTerminalID);
  return nullptr;
}

template <class A, class R>
void AddStoreMethod(Dispatcher& d, Api& api, const std::string& name,
                    errors::Error (*fn)(Api&, const CallContext&, const A&, R&)) {
  // The lambda holds api by reference, so the Api must outlive every call the dispatcher makes to
  // these handlers.
  AddHandler<A, R>(d, name,
                   [&api, fn](const CallContext& ctx, const A& args, R& reply) { return fn(api, ctx, args, reply); });
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison, so "receiptfiles" yields nullopt.
std::optional<storage::FileType> FileTableType(std::string_view tableName) {
  for (const auto& [name, type] : kFileTables)
    if (name == tableName) return type;
  return std::nullopt;
}

errors::Error GetAckCount(Api& api, const CallContext&, const dto::Empty&, dto::FilesCountReply& reply) {
  return CountNew(api,
                  {storage::kFullReceiptAck, storage::kZReportAck, storage::kReceiptAck, storage::kAdvanceReceiptAck,
                   storage::kCreditReceiptAck},
                  "failed to get ack files count: %+v", reply);
}

errors::Error GetUnsentCount(Api& api, const CallContext&, const dto::Empty&, dto::FilesCountReply& reply) {
  return CountNew(api,
                  {storage::kFullReceipt, storage::kZReport, storage::kReceipt, storage::kAdvanceReceipt,
                   storage::kCreditReceipt},
                  "failed to get unsent files count: %+v", reply);
}

errors::Error ListFiles(Api& api, const CallContext&, const dto::ListFilesArg& args, dto::ListFilesReply& reply) {
  // The list is set before any check, so an unknown table name gets an empty list and no error,
  // not an absent field.
  reply.Files.emplace();
  auto type = FileTableType(args.TableName);
  if (!type) return nullptr;
  const auto& db = api.settings().db;
  if (!db) return NoStore();
  auto files = db->ListFiles({*type});
  if (!files) return RpcError(files.error());
  // Matches both ZReportFiles and ZReportAckFiles. Their rows carry the close time in place of the
  // receipt sequence.
  const bool zreport = args.TableName.find("ZReport") != std::string::npos;
  for (const storage::File& f : *files) {
    if (zreport) {
      reply.Files->emplace_back(dto::ZReportTableItem{f.RecID, f.FactoryID, f.TerminalID, f.CloseTime,
                                                      f.State.String(), f.CreateTime, f.UpdateTime});
    } else {
      reply.Files->emplace_back(dto::ReceiptTableItem{f.RecID, f.FactoryID, f.TerminalID, f.ReceiptSeq,
                                                      f.State.String(), f.CreateTime, f.UpdateTime});
    }
  }
  return nullptr;
}

errors::Error SetFileState(Api& api, const CallContext&, const dto::SetFileStateArg& args,
                           dto::SetFileStateReply&) {
  auto type = FileTableType(args.TableName);
  // Acknowledgements belong to the acknowledgement pass; only file tables can be reset.
  if (!type || args.TableName.find("Ack") != std::string::npos) return nullptr;
  const auto& db = api.settings().db;
  if (!db) return NoStore();
  // The requested state is not used: a reset always puts the file back for sending.
  if (errors::Error err = db->SetFileState(*type, args.RecID, storage::kStateNew, "reset to new"))
    return RpcError(err);
  return nullptr;
}

errors::Error ResendUnsent(Api& api, const CallContext&, const dto::Empty&, dto::Empty&) {
  const auto& sync = api.settings().startSync;
  // Without a sync trigger the call succeeds and does nothing.
  if (!sync) return nullptr;
  if (sync->Pending()) {
    logger::Debugf("sync already in progress");
    return nullptr;
  }
  // Put can still wait if another request fills the slot after the Pending check; it returns once
  // the slot has taken this request.
  sync->Put();
  logger::Debugf("started sync manualy");
  return nullptr;
}

errors::Error CleanDB(Api& api, const CallContext&, const dto::Empty&, dto::Empty&) {
  // Hand blocks this request until the clean loop is waiting and takes it. Without a trigger the
  // call does nothing and succeeds.
  if (const auto& clean = api.settings().startClean) clean->Hand();
  return nullptr;
}

errors::Error Status(Api& api, const CallContext&, const dto::Empty&, dto::StatusReply& reply) {
  reply.StartTime = timetext::Short(api.StartTime());
  const auto& s = api.settings();
  // A service without a sender reports an empty sender status rather than failing.
  reply.Sender = s.senderStatsReporter ? s.senderStatsReporter->Stats() : dto::SenderStatus{};
  reply.DB = dto::DBStatus{};
  // DB is always present in the reply; without a store it holds a default-constructed archived
  // count.
  reply.DB->ArchivedFiles = s.db ? s.db->GetArchivedFilesCount() : storage::ArchivedCount{};
  return nullptr;
}

void RegisterStoreMethods(Dispatcher& d, Api& api) {
  AddStoreMethod(d, api, "GetAckCount", &GetAckCount);
  AddStoreMethod(d, api, "GetUnsentCount", &GetUnsentCount);
  AddStoreMethod(d, api, "ListFiles", &ListFiles);
  AddStoreMethod(d, api, "SetFileState", &SetFileState);
  AddStoreMethod(d, api, "ResendUnsent", &ResendUnsent);
  AddStoreMethod(d, api, "CleanDB", &CleanDB);
  AddStoreMethod(d, api, "Status", &Status);
}

}  // namespace varkoll::api
