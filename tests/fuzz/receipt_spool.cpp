// The receipt spool read back at start: the input is the text of one spooled file. Reading
// never crashes; a file that reads writes back to a text that reads as the same file and
// the same text again. Flushing the spool hands a good file to the store (and removes it)
// or sets a bad one aside; none is lost.
#include <filesystem>
#include <fstream>

#include "api/receipt_files.h"
#include "fuzz.h"
#include "sqlite_alloc.h"
#include "quiet.h"
#include "storage/storage.h"

using namespace varkoll;

namespace {

bool SameFile(const storage::File& a, const storage::File& b) {
  return a.Type == b.Type && a.Version == b.Version && a.FactoryID == b.FactoryID && a.TerminalID == b.TerminalID &&
         a.AppletVersion == b.AppletVersion && a.ReceiptSeq == b.ReceiptSeq && a.CloseTime == b.CloseTime &&
         a.CreateTime == b.CreateTime && a.Header == b.Header && a.Body == b.Body &&
         a.CryptoParamSet == b.CryptoParamSet;
}

struct World {
  std::string storePath;
  std::shared_ptr<storage::DB> db;
  std::unique_ptr<api::ReceiptSpool> spool;
};

World& TheWorld() {
  static World* w = [] {
    fuzz::UseLibcAllocatorForSQLite();
    fuzz::QuietLog();
    auto* world = new World;
    world->storePath = fuzz::ScratchDir() + "/spool.db";
    world->spool = std::make_unique<api::ReceiptSpool>(api::ReceiptSpool::FolderOf(world->storePath));
    return world;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  const std::string text = fuzz::Text(data, size);
  auto file = api::ReceiptSpool::Parse(text);
  if (file) {
    const std::string written = api::ReceiptSpool::Serialize(*file);
    auto again = api::ReceiptSpool::Parse(written);
    VK_FUZZ_CHECK(again.has_value() && SameFile(*again, *file));
    VK_FUZZ_CHECK(api::ReceiptSpool::Serialize(*again) == written);
  }

  // The store is made afresh now and then, so that it stays small over a long run.
  static size_t runs = 0;
  if (runs++ % 4096 == 0) {
    w.db.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(w.storePath + suffix, ec);
    auto db = storage::NewKeyValueStorage(w.storePath);
    if (!db) std::abort();
    w.db = *db;
  }
  const std::string folder = w.spool->folder();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder + "/receipt-1", std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const size_t stored = w.spool->Flush(*w.db);
  const bool kept = std::filesystem::exists(folder + "/receipt-1");
  const bool setAside = std::filesystem::exists(folder + "/receipt-1.bad");
  VK_FUZZ_CHECK(stored <= 1);
  // Taken by the store and removed, refused by the store and kept, or unreadable and set aside.
  VK_FUZZ_CHECK((stored == 1 && !kept && !setAside) || (stored == 0 && (kept != setAside)));
  VK_FUZZ_CHECK(setAside == !file.has_value());
  return 0;
}
