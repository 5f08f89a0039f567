// The store's reading of records a user edited by hand (sqlite3 on the store file): the
// input becomes rows of any SQLite type in the store's tables (bad types, cut or long
// blobs, unknown states and tables, a broken record sequence). Then everything that reads
// records goes over them, one group per input: fetching, listing and counting; the API's
// store methods; a delivery cycle; or state changes, new files and the cleaning. Nothing
// crashes, fetched files are pending and listed, and the API answers are well-formed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/methods.h"
#include "fuzz.h"
#include "quiet.h"
#include "sender/sender.h"
#include "storage/sqlite.h"
#include "storage/storage.h"
#include "sqlite_alloc.h"

using namespace varkoll;
using Json = nlohmann::json;

namespace {

constexpr storage::FileType kTypes[] = {
    storage::kFullReceipt,     storage::kZReport,          storage::kReceipt,          storage::kAdvanceReceipt,
    storage::kCreditReceipt,   storage::kEncodedFullReceiptBody, storage::kFullReceiptAck, storage::kZReportAck,
    storage::kReceiptAck,      storage::kAdvanceReceiptAck, storage::kCreditReceiptAck,
    storage::kEncodedFullReceiptBodyAck};
const std::vector<storage::FileType> kAllTypes(std::begin(kTypes), std::end(kTypes));
const char* const kStates[] = {"new",         "postponed", "postponed-1", "postponed-9", "rejected", "sent",
                               "bad",         "banned",    "ack-error",   "ack",         "postponed-10", ""};
const char* const kTables[] = {"FullReceiptFiles", "ZReportFiles",        "ReceiptFiles",
                               "AdvanceReceiptFiles", "CreditReceiptFiles", "FullReceiptAckFiles",
                               "ZReportAckFiles", "ReceiptAckFiles",     "AdvanceReceiptAckFiles",
                               "CreditReceiptAckFiles"};

// Every value n of the editor's statements is bound as ?(2n-1) with a kind at ?(2n) that
// makes it an integer, a real or a text in SQL, as sqlite3 would store them.
std::string Typed(int n) {
  const std::string v = "?" + std::to_string(2 * n - 1), k = "?" + std::to_string(2 * n);
  return "(CASE " + k + " WHEN 1 THEN CAST(" + v + " AS INTEGER) WHEN 2 THEN CAST(" + v + " AS REAL) WHEN 3 THEN CAST(" +
         v + " AS TEXT) ELSE " + v + " END)";
}

std::string Insert(const std::string& head, int values) {
  std::string sql = head + " VALUES(";
  for (int n = 1; n <= values; ++n) sql += (n > 1 ? ", " : "") + Typed(n);
  return sql + ")";
}

// The editor's statements, prepared once on its connection.
struct Editor {
  storage::sqlite::Statement bucket, rec, data, arch;
};

struct World {
  std::string path;
  std::shared_ptr<storage::DB> db;
  storage::sqlite::Connection editor;
  Editor edit;
  std::unique_ptr<api::Api> api;
  api::Dispatcher dispatcher;
  std::shared_ptr<sender::tcpSender> sender;
};

World& TheWorld() {
  static World* w = [] {
    fuzz::UseLibcAllocatorForSQLite();
    fuzz::QuietLog();
    auto* world = new World;
    world->path = fuzz::ScratchDir() + "/records.db";
    auto db = storage::NewKeyValueStorage(world->path);
    if (!db) std::abort();
    world->db = *db;
    auto editor = storage::sqlite::Connection::Open(world->path, SQLITE_OPEN_READWRITE);
    if (!editor) std::abort();
    world->editor = std::move(*editor);
    auto prepare = [&](const std::string& sql) {
      auto st = world->editor.Prepare(sql);
      if (!st) std::abort();
      return std::move(*st);
    };
    world->edit = {prepare(Insert("INSERT OR IGNORE INTO bucket(tbl, seq)", 2)),
                   prepare(Insert("INSERT OR IGNORE INTO rec(tbl, id, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f12, f13)", 14)),
                   prepare(Insert("INSERT OR IGNORE INTO rec_data(rid, f10, f11)", 3)),
                   prepare(Insert("INSERT OR IGNORE INTO arch(month, name, f129, f10, f11)", 5))};
    api::ApiSettings s;
    s.appVersion = "fuzz";
    s.db = world->db;
    world->api = std::move(*api::NewApi(std::move(s)));
    api::RegisterMethods(world->dispatcher, *world->api);
    auto snd = sender::NewTCPSender({"fiscal-server:1"}, std::chrono::seconds(1), world->db, 4, 4, 4, "fuzz",
                                    std::nullopt);
    if (!snd) std::abort();
    world->sender = *snd;
    // No server answers: the cycle reads and sends the records, then finds no reply.
    world->sender->SetTransport([](const std::string&, const codec::message::Message&)
                                    -> tl::expected<codec::message::Message, errors::Error> {
      return tl::unexpected(errors::New("no fiscal server in the fuzz target"));
    });
    return world;
  }();
  return *w;
}

void BindKind(FuzzedDataProvider& in, storage::sqlite::Statement& st, int n) {
  st.BindInt(2 * n, in.ConsumeIntegralInRange(0, 3));
}

void BindInt(FuzzedDataProvider& in, storage::sqlite::Statement& st, int n, int64_t v) {
  st.BindInt(2 * n - 1, v);
  BindKind(in, st, n);
}

// One value of any SQLite type, as a hand edit leaves it.
void BindValue(FuzzedDataProvider& in, storage::sqlite::Statement& st, int n) {
  const int i = 2 * n - 1;
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      st.BindNull(i);
      break;
    case 1:
      st.BindInt(i, in.ConsumeIntegral<int64_t>());
      break;
    case 2:
      st.Bind(i, std::to_string(in.ConsumeFloatingPoint<double>()));
      break;
    case 3:
      st.Bind(i, in.PickValueInArray(kStates));
      break;
    case 4: {
      const uint8_t b = static_cast<uint8_t>(in.PickValueInArray(kTypes));
      st.Bind(i, bytes::View(&b, 1));
      break;
    }
    default:
      st.Bind(i, in.ConsumeRandomLengthString(48));
  }
  BindKind(in, st, n);
}

int64_t TableNumber(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? int64_t{in.PickValueInArray(kTypes)} : in.ConsumeIntegral<int64_t>();
}

// Rewrites the tables from the input, in one transaction, as one commit costs more than all
// the inserts.
void Edit(World& w, FuzzedDataProvider& in) {
  Editor& e = w.edit;
  if (w.editor.Exec("BEGIN; DELETE FROM rec_data; DELETE FROM rec; DELETE FROM arch; DELETE FROM bucket;"))
    std::abort();
  const int buckets = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < buckets; ++k) {
    BindInt(in, e.bucket.Reset(), 1, TableNumber(in));
    BindValue(in, e.bucket, 2);
    (void)e.bucket.Run();
  }
  const int rows = in.ConsumeIntegralInRange(0, 6);
  for (int k = 0; k < rows && in.remaining_bytes() > 0; ++k) {
    BindInt(in, e.rec.Reset(), 1, TableNumber(in));
    if (in.ConsumeBool()) {
      e.rec.Bind(3, std::to_string(in.ConsumeIntegralInRange(1, 5)));
      BindKind(in, e.rec, 2);
    } else {
      BindValue(in, e.rec, 2);
    }
    for (int col = 3; col <= 14; ++col) BindValue(in, e.rec, col);
    if (e.rec.Run()) continue;
    if (in.ConsumeBool()) {
      BindInt(in, e.data.Reset(), 1, sqlite3_last_insert_rowid(w.editor.get()));
      BindValue(in, e.data, 2);
      BindValue(in, e.data, 3);
      (void)e.data.Run();
    }
  }
  const int archived = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < archived; ++k) {
    e.arch.Reset();
    for (int col = 1; col <= 5; ++col) BindValue(in, e.arch, col);
    (void)e.arch.Run();
  }
  // A failed statement may have ended the transaction already.
  if (sqlite3_get_autocommit(w.editor.get()) == 0 && w.editor.Exec("COMMIT")) std::abort();
}

// Parses an answer once and checks it is a JSON-RPC 2.0 answer with a result or an error.
void Call(World& w, const std::string& method, const Json& params) {
  const Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
  const auto r = w.dispatcher.Handle({"127.0.0.1:1"}, req.dump());
  const Json answer = Json::parse(r.body, nullptr, false);
  VK_FUZZ_CHECK(!answer.is_discarded() && answer.is_object() && answer.value("jsonrpc", "") == "2.0");
  VK_FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
}

// The types whose tables hold a listed file, else every type: fetching an empty table
// reaches little, and each fetch is a store transaction.
std::vector<storage::FileType> TypesToRead(const tl::expected<std::vector<storage::File>, errors::Error>& listed) {
  if (!listed) return kAllTypes;
  std::vector<storage::FileType> types;
  for (const storage::File& f : *listed)
    if (std::find(types.begin(), types.end(), f.Type) == types.end()) types.push_back(f.Type);
  return types;
}

void ReadBack(World& w, FuzzedDataProvider& in, const tl::expected<std::vector<storage::File>, errors::Error>& listed) {
  std::vector<storage::FileType> types = TypesToRead(listed);
  types.push_back(in.PickValueInArray(kTypes));
  for (storage::FileType t : types) {
    auto fetched = w.db->FetchFiles(t, 16);
    if (!fetched) continue;
    auto ofType = w.db->ListFiles({t});
    VK_FUZZ_CHECK(ofType.has_value());
    for (const storage::File& f : *fetched) {
      VK_FUZZ_CHECK(storage::AllowSendFile(f.State));
      bool found = false;
      for (const storage::File& l : *ofType) found = found || l.RecID == f.RecID;
      VK_FUZZ_CHECK(found);
    }
  }
  (void)w.db->GetFilesCountOfState(storage::AllowSendFile, kAllTypes);
  (void)w.db->GetArchivedFilesCount();
}

// One store method of the API per input: each builds and parses a whole JSON answer.
void ApiMethod(World& w, FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      Call(w, "ListFiles", {{"TableName", in.PickValueInArray(kTables)}});
      break;
    case 1:
      Call(w, "GetAckCount", Json::object());
      break;
    case 2:
      Call(w, "GetUnsentCount", Json::object());
      break;
    default:
      Call(w, "Status", Json::object());
  }
}

void ChangeStates(World& w, FuzzedDataProvider& in, const tl::expected<std::vector<storage::File>, errors::Error>& listed) {
  if (listed) {
    for (const storage::File& f : *listed) {
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
          (void)w.db->SetFileState(f.Type, f.RecID, storage::kStateNew, "reset to new");
          break;
        case 1:
          (void)w.db->PostponeFile(f.Type, f.RecID, "postponed");
          break;
        case 2:
          (void)w.db->SetRecAckFileStates(storage::AckTypeToFileType(f.Type), f.RecID, storage::kStateAck, "");
          break;
        default: {
          storage::File ack;
          ack.RecID = f.RecID;
          ack.Type = storage::FileTypeToAckType(f.Type);
          ack.TerminalID = f.TerminalID;
          (void)w.db->SaveAckFileSentRecFile(ack);
        }
      }
    }
  }
  storage::File fresh;
  fresh.Type = in.PickValueInArray(kTypes);
  fresh.TerminalID = "UZ000000000001";
  (void)w.db->NewFile(fresh);
  w.db->ArchiveFile("fuzz", bytes::Bytes{1}, bytes::Bytes{2});
  (void)w.db->Clean();
}

}  // namespace

// Each input runs one group of readers over its records, as every group costs several store
// transactions; the fuzzer reaches all of them through the group byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  FuzzedDataProvider in(data, size);
  const int group = in.ConsumeIntegralInRange(0, 3);
  Edit(w, in);
  const auto listed = w.db->ListFiles(kAllTypes);
  switch (group) {
    case 0:
      ReadBack(w, in, listed);
      break;
    case 1:
      ApiMethod(w, in);
      break;
    case 2:
      (void)w.sender->Sync(true);
      break;
    default:
      ChangeStates(w, in, listed);
  }
  return 0;
}
