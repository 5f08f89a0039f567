/*
 * Tests the functions that write receipt files into the key-value store and the ReceiptSpool that
 * holds files the store refused. Each test gets a fresh store in its own temporary folder, and TZ
 * is set to UTC so time text does not depend on the machine. ReadArchive opens the same database
 * file read-only through sqlite. This lets a test see the archive entries a store call leaves
 * behind, next to the pending files read through FetchFiles.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include "api/receipt_files.h"
#include "api/refusing_store.h"
#include "applet/applet0300/fixture.h"
#include "applet/applet0300/info.h"
#include "codec/factory_id.h"
#include "hex/hex.h"
#include "storage/storage.h"
#include "support/local_time.h"
#include "support/log_capture.h"

namespace varkoll::api {
namespace {

namespace fs = std::filesystem;
using applet::applet0300::testing::GoodInfo;

// Owns a folder made by mkdtemp and removes it, with everything inside, when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "receipts-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place. On failure the constructor throws, so a
    // fixture is never built without a folder.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using RefusingDB = apitest::RefusingDB;

struct ArchiveRow {
  std::string name;
  bytes::Bytes header, body;
};

// Reads the archive table straight from the file as (name, header, body) rows, sorted by name. It
// returns an empty list both when the file cannot be opened and when the statement cannot be
// prepared, for example when there is no such table. A test expecting an empty archive therefore
// cannot tell these cases apart.
std::vector<ArchiveRow> ReadArchive(const std::string& path) {
  std::vector<ArchiveRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, f10, f11 FROM arch ORDER BY name", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto blob = [&](int col) {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
        // A NULL or empty blob gives a null pointer and zero bytes, which makes an empty range.
        return bytes::Bytes(p, p + sqlite3_column_bytes(st, col));
      };
      bytes::Bytes name = blob(0);
      // The name column is read as a blob and turned into text byte by byte.
      rows.push_back({std::string(name.begin(), name.end()), blob(1), blob(2)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class ReceiptFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateTime and the advance-receipt times are compared as local-time text, so the zone is
    // pinned for every test.
    setenv("TZ", "UTC", 1);
    tzset();
    path_ = dir_.File("store.db");
    auto db = storage::NewKeyValueStorage(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    factory_ = codec::NewFactoryID2("0102030405060708090a0b0c0d0e0f101112").value();
    info_.TerminalID = codec::NewTerminalIDFromString("UZ000000001234").value();
    info_.Version = 0x0323;
    info_.ReceiptSeq = codec::bcd::NewBCD8fromLong(42).value();
  }

  std::vector<storage::File> Files(storage::FileType t) {
    auto files = db_->FetchFiles(t, 100);
    EXPECT_TRUE(files) << files.error().Text();
    return files ? *files : std::vector<storage::File>{};
  }

  // dir_ is declared before db_, so it is destroyed after db_. This releases the store before its
  // folder is removed.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<storage::DB> db_;
  codec::FactoryID factory_;
  codec::decoder::decoder0300::SemiEncryptedReceiptInfo info_;
  const bytes::Bytes header_ = bytes::Bytes(191, 0xA5);
  const bytes::Bytes body_ = bytes::Bytes{1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(ReceiptFilesTest, FullReceiptIsStoredAndArchived) {
  auto before = std::chrono::system_clock::now();
  // The store functions return an error that is false on success.
  ASSERT_FALSE(storeNewFullReceiptFile(*db_, factory_, header_, body_, info_));
  auto files = Files(storage::kFullReceipt);
  ASSERT_EQ(files.size(), 1u);
  const storage::File& f = files[0];
  EXPECT_EQ(f.Version, 10);
  EXPECT_EQ(f.FactoryID, "0102030405060708090a0b0c0d0e0f101112");
  EXPECT_EQ(f.TerminalID, "UZ000000001234");
  EXPECT_EQ(f.AppletVersion, "0323");
  EXPECT_EQ(f.ReceiptSeq, "42");
  EXPECT_EQ(f.State, storage::kStateNew);
  // CreateTime comes from the clock at store time, so it can only be checked against a moment
  // taken before the call.
  EXPECT_GE(f.CreateTime, timetext::Short(before));
  EXPECT_EQ(f.Header, header_);
  EXPECT_EQ(f.Body, body_);
  EXPECT_EQ(f.CloseTime, "");
  EXPECT_EQ(f.UpdateTime, "");
  EXPECT_EQ(f.CryptoParamSet, 0);

  auto archive = ReadArchive(path_);
  ASSERT_EQ(archive.size(), 1u);
  // The archive name is the terminal ID, the four-digit applet version and the sequence padded to
  // 16 digits. For example, 0x0323 and 42 give "UZ000000001234-0323-0000000000000042".
  EXPECT_EQ(archive[0].name, "UZ000000001234-0323-0000000000000042");
  EXPECT_EQ(archive[0].header, header_);
  EXPECT_EQ(archive[0].body, body_);
}

TEST_F(ReceiptFilesTest, RefusedFullReceiptIsArchivedSpooledAndStoredLater) {
  RefusingDB refusing(db_);
  ReceiptSpool spool(ReceiptSpool::FolderOf(path_));
  EXPECT_EQ(spool.folder(), path_ + ".unsaved");
  // The spool is named next to the store file, as the path plus ".unsaved".
  errors::Error err = storeNewFullReceiptFile(refusing, factory_, header_, body_, info_, &spool);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  // The archive entry is written even though the store refused the file.
  EXPECT_EQ(ReadArchive(path_).size(), 1u);
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());

  std::string spooled = spool.folder() + "/UZ000000001234-0323-0000000000000042";
  struct stat st {};
  ASSERT_EQ(::stat(spooled.c_str(), &st), 0);
  // A spooled receipt is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(spool.Count(), 1u);

  // While the store still refuses, the file stays.
  EXPECT_EQ(spool.Flush(refusing), 0u);
  EXPECT_EQ(spool.Count(), 1u);

  refusing.refuse = false;
  // Flush returns how many spooled files reached the store and removes each file it stored.
  EXPECT_EQ(spool.Flush(refusing), 1u);
  EXPECT_EQ(spool.Count(), 0u);
  EXPECT_FALSE(fs::exists(spooled));
  auto files = Files(storage::kFullReceipt);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].TerminalID, "UZ000000001234");
  EXPECT_EQ(files[0].AppletVersion, "0323");
  EXPECT_EQ(files[0].ReceiptSeq, "42");
  EXPECT_EQ(files[0].Header, header_);
  EXPECT_EQ(files[0].Body, body_);
  EXPECT_EQ(ReadArchive(path_).size(), 1u);  // storing again adds no second archive entry
}

TEST_F(ReceiptFilesTest, MalformedSpoolFileIsSetAside) {
  ReceiptSpool spool(ReceiptSpool::FolderOf(path_));
  storage::File good;
  good.Type = storage::kFullReceipt;
  good.Version = 10;
  good.TerminalID = "UZ000000001234";
  good.ReceiptSeq = "7";
  good.Body = body_;
  ASSERT_FALSE(spool.Put("UZ000000001234-0323-0000000000000007", good));
  {
    // Truncated JSON under a valid receipt name cannot be parsed, so Flush renames it with a
    // ".bad" suffix and logs one error.
    std::ofstream bad(spool.folder() + "/UZ000000001234-0323-0000000000000008");
    bad << "{\"Type\": 1, \"Body\": \"zz\"";
  }
  // A ".tmp" file stands for a spool write that never finished. Flush deletes it and neither
  // stores it nor counts it.
  std::string leftover = spool.folder() + "/UZ000000001234-0323-0000000000000009.0123456789abcdef.tmp";
  { std::ofstream cut(leftover); cut << "{\"Type\": 1,"; }
  testsupport::LogCapture log(2);
  EXPECT_EQ(spool.Flush(*db_), 1u);
  EXPECT_FALSE(fs::exists(leftover)) << "a write cut short by a crash stays behind";
  EXPECT_TRUE(fs::exists(spool.folder() + "/UZ000000001234-0323-0000000000000008.bad"));
  EXPECT_EQ(spool.Count(), 0u);
  EXPECT_EQ(Files(storage::kFullReceipt).size(), 1u);
  EXPECT_EQ(log.Messages("error").size(), 1u) << log.Text();
  // A name that leaves the folder, or an empty name, is refused with an error, which reads as
  // true.
  EXPECT_TRUE(spool.Put("../escape", good));
  EXPECT_TRUE(spool.Put("", good));
}

// The one-byte fields read only as Serialize writes them: unsigned integers up to 255.
TEST_F(ReceiptFilesTest, SpoolFileNumbersOutOfTheirByteAreRefused) {
  storage::File good;
  good.Type = storage::kFullReceipt;
  good.Version = 10;
  good.CryptoParamSet = 2;
  // Serialize writes with no spaces after the colons, so each row finds its field by exact text
  // and swaps in one bad value.
  const std::string written = ReceiptSpool::Serialize(good);
  ASSERT_TRUE(ReceiptSpool::Parse(written));
  const struct {
    const char* from;
    const char* to;
    const char* error;
  } rows[] = {
      {"\"Version\":10", "\"Version\":1111111111111111111111111111111111111111111111110",
       "bad Version: not a number from 0 to 255"},
      {"\"Version\":10", "\"Version\":256", "bad Version: not a number from 0 to 255"},
      {"\"Version\":10", "\"Version\":-1", "bad Version: not a number from 0 to 255"},
      {"\"Type\":1", "\"Type\":257", "bad Type: not a number from 0 to 255"},
      {"\"Type\":1", "\"Type\":1.0", "bad Type: not a number from 0 to 255"},
      {"\"CryptoParamSet\":2", "\"CryptoParamSet\":2.5", "bad CryptoParamSet: not a number from 0 to 255"},
      {"\"CryptoParamSet\":2", "\"CryptoParamSet\":\"2\"", "bad CryptoParamSet: not a number from 0 to 255"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.to);
    std::string text = written;
    const size_t at = text.find(row.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(row.from).size(), row.to);
    auto parsed = ReceiptSpool::Parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), row.error);
  }
}

TEST_F(ReceiptFilesTest, EncodedBodyFileCarriesTheDriveSequence) {
  // Each row gives a drive sequence, the header bytes expected for it and its decimal text. The
  // zero row checks that a zero sequence still keeps one header byte.
  const std::tuple<uint64_t, bytes::Bytes, const char*> rows[] = {
      {1234, {0x43, 0x21}, "1234"},
      {0, {0x00}, "0"},
      {1234567890123ULL, {0x32, 0x10, 0x98, 0x76, 0x54, 0x32, 0x10}, "1234567890123"},
  };
  for (const auto& [seq, header, text] : rows) {
    auto rec = GoodInfo().Number(33, 8, seq);
    auto info = applet::applet0300::NewInfo(rec.b);
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_FALSE(storeNewFullReceiptEncodedBodyFile(*db_, factory_, **info, body_));
  }
  auto files = Files(storage::kEncodedFullReceiptBody);
  ASSERT_EQ(files.size(), std::size(rows));
  // Comparing by index relies on FetchFiles returning the files in the order they were stored.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [seq, header, text] = rows[i];
    EXPECT_EQ(files[i].Header, header) << text;
    EXPECT_EQ(files[i].ReceiptSeq, text);
    // The applet version comes from the info record GoodInfo builds, not from info_.
    EXPECT_EQ(files[i].AppletVersion, "0325");
    EXPECT_EQ(files[i].TerminalID, "UZ000000001234");
    EXPECT_EQ(files[i].Version, 10);
    EXPECT_EQ(files[i].Body, body_);
  }
  // Encoded-body files add no archive entry.
  EXPECT_TRUE(ReadArchive(path_).empty());
}

TEST_F(ReceiptFilesTest, AdvanceAndCreditFilesTakeTheReceiptTime) {
  auto when = testsupport::LocalTime(2026, 12, 1, 8, 9, 10);
  ASSERT_FALSE(
      storeNewOtherReceiptEncodedBodyFile(*db_, factory_, info_.TerminalID, 0x0322, when, body_, 1));
  ASSERT_FALSE(
      storeNewOtherReceiptEncodedBodyFile(*db_, factory_, info_.TerminalID, 0x0322, when, body_, 2));
  // Kinds 1 and 2 each land in one of the advance and credit tables. Kind 0 returns an error and
  // stores nothing, so each table below holds exactly one file.
  EXPECT_TRUE(storeNewOtherReceiptEncodedBodyFile(*db_, factory_, info_.TerminalID, 0x0322, when, body_, 0));
  for (storage::FileType t : {storage::kAdvanceReceipt, storage::kCreditReceipt}) {
    auto files = Files(t);
    ASSERT_EQ(files.size(), 1u) << int(t);
    // CreateTime is the receipt's own time passed in, not the time of the store call.
    EXPECT_EQ(files[0].CreateTime, "2026-12-01 08:09:10");
    EXPECT_EQ(files[0].AppletVersion, "0322");
    EXPECT_EQ(files[0].ReceiptSeq, "");
    EXPECT_TRUE(files[0].Header.empty());
    EXPECT_EQ(files[0].Body, body_);
    EXPECT_EQ(files[0].Version, 10);
  }
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

}  // namespace
}  // namespace varkoll::api
