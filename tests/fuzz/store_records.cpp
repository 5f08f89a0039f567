// The store's reading of records a user edited by hand (sqlite3 on the store file): the
// input becomes rows of any SQLite type in the store's tables (bad types, cut or long
// blobs, unknown states and tables, a broken record sequence). Then everything that reads
// records goes over them: fetching, listing and counting, state changes, new files, the
// cleaning, the API's store methods and a delivery cycle. Nothing crashes, fetched files
// are pending and listed, and the API answers are well-formed.
#include <fuzzer/FuzzedDataProvider.h>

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
const char* const kStates[] = {"new",         "postponed", "postponed-1", "postponed-9", "rejected", "sent",
                               "bad",         "banned",    "ack-error",   "ack",         "postponed-10", ""};
const char* const kTables[] = {"FullReceiptFiles", "ZReportFiles",        "ReceiptFiles",
                               "AdvanceReceiptFiles", "CreditReceiptFiles", "FullReceiptAckFiles",
                               "ZReportAckFiles", "ReceiptAckFiles",     "AdvanceReceiptAckFiles",
                               "CreditReceiptAckFiles"};

struct World {
  std::string path;
  std::shared_ptr<storage::DB> db;
  storage::sqlite::Connection editor;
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

// One value of any SQLite type, as a hand edit leaves it.
void BindValue(FuzzedDataProvider& in, storage::sqlite::Statement& st, int i) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      st.BindNull(i);
      return;
    case 1:
      st.BindInt(i, in.ConsumeIntegral<int64_t>());
      return;
    case 2:
      // Bound as a blob of its text; casts in SQL below make reals and texts of columns.
      st.Bind(i, std::to_string(in.ConsumeFloatingPoint<double>()));
      return;
    case 3:
      st.Bind(i, in.PickValueInArray(kStates));
      return;
    case 4: {
      const uint8_t b = static_cast<uint8_t>(in.PickValueInArray(kTypes));
      st.Bind(i, bytes::View(&b, 1));
      return;
    }
    default:
      st.Bind(i, in.ConsumeRandomLengthString(48));
      return;
  }
}

// Rewrites the tables from the input.
void Edit(World& w, FuzzedDataProvider& in) {
  if (w.editor.Exec("DELETE FROM rec_data; DELETE FROM rec; DELETE FROM arch; DELETE FROM bucket;")) std::abort();
  const int buckets = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < buckets; ++k) {
    auto st = w.editor.Prepare("INSERT OR IGNORE INTO bucket(tbl, seq) VALUES(?1, ?2)");
    if (!st) std::abort();
    st->BindInt(1, in.ConsumeBool() ? int64_t{in.PickValueInArray(kTypes)} : in.ConsumeIntegral<int64_t>());
    BindValue(in, *st, 2);
    (void)st->Run();
  }
  const int rows = in.ConsumeIntegralInRange(0, 6);
  for (int k = 0; k < rows && in.remaining_bytes() > 0; ++k) {
    auto st = w.editor.Prepare(
        "INSERT OR IGNORE INTO rec(tbl, id, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f12, f13)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) std::abort();
    st->BindInt(1, in.ConsumeBool() ? int64_t{in.PickValueInArray(kTypes)} : in.ConsumeIntegral<int64_t>());
    if (in.ConsumeBool()) {
      st->Bind(2, std::to_string(in.ConsumeIntegralInRange(1, 5)));
    } else {
      BindValue(in, *st, 2);
    }
    for (int col = 3; col <= 14; ++col) BindValue(in, *st, col);
    if (st->Run()) continue;
    if (in.ConsumeBool()) {
      const int64_t rid = sqlite3_last_insert_rowid(w.editor.get());
      auto data = w.editor.Prepare("INSERT OR IGNORE INTO rec_data(rid, f10, f11) VALUES(?1, ?2, ?3)");
      if (!data) std::abort();
      data->BindInt(1, rid);
      BindValue(in, *data, 2);
      BindValue(in, *data, 3);
      (void)data->Run();
    }
  }
  // Some columns as other SQLite types than blobs: integers, reals and texts.
  const char* const casts[] = {
      "UPDATE rec SET f0 = CAST(f0 AS INTEGER) WHERE rid % 2 = 0",
      "UPDATE rec SET f1 = CAST(f1 AS TEXT) WHERE rid % 3 = 0",
      "UPDATE rec SET id = CAST(id AS TEXT) WHERE rid % 2 = 1",
      "UPDATE rec SET f5 = CAST(f5 AS REAL) WHERE rid % 2 = 1",
      "UPDATE bucket SET seq = CAST(seq AS TEXT)",
  };
  for (const char* sql : casts)
    if (in.ConsumeBool()) (void)w.editor.Exec(sql);
  const int archived = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < archived; ++k) {
    auto st = w.editor.Prepare("INSERT OR IGNORE INTO arch(month, name, f129, f10, f11) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!st) std::abort();
    for (int col = 1; col <= 5; ++col) BindValue(in, *st, col);
    (void)st->Run();
  }
}

void CheckAnswer(const std::string& body) {
  const Json answer = Json::parse(body, nullptr, false);
  VK_FUZZ_CHECK(!answer.is_discarded() && answer.is_object() && answer.value("jsonrpc", "") == "2.0");
  VK_FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
}

Json Call(World& w, const std::string& method, const Json& params) {
  const Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
  const auto r = w.dispatcher.Handle({"127.0.0.1:1"}, req.dump());
  CheckAnswer(r.body);
  return Json::parse(r.body, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  FuzzedDataProvider in(data, size);
  Edit(w, in);

  std::vector<storage::FileType> all(std::begin(kTypes), std::end(kTypes));
  auto listed = w.db->ListFiles(all);
  for (storage::FileType t : kTypes) {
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
  (void)w.db->GetFilesCountOfState(storage::AllowSendFile, all);
  (void)w.db->GetArchivedFilesCount();

  for (const char* table : kTables) Call(w, "ListFiles", {{"TableName", table}});
  Call(w, "GetAckCount", Json::object());
  Call(w, "GetUnsentCount", Json::object());
  Call(w, "Status", Json::object());
  (void)w.sender->Sync(true);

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
  return 0;
}
