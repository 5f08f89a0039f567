/*
 * Tests opening the store file through NewKeyValueStorage and what survives a crash. The first
 * tests check the file's mode bits and the exact error texts. They also check that foreign or
 * newer files are refused and left byte for byte as they were, and that empty files are accepted.
 * The lock tests run a second open in the same process, then in another process: a Child running
 * the STORE_WRITER helper in "hold" mode. The durability test kills a writer child at a random
 * point over six rounds. After each kill it reopens the file and checks every record the child
 * reported against its Pattern bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "child.h"
#include "fixture.h"
#include "writes.h"

namespace varkoll::storage::testing {
namespace {

// A missing or unreadable file gives an empty string, since the failed stream copies nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only the permission bits, so the result compares directly with octal modes. It returns 0
// when stat fails, so a missing file fails any mode check instead of passing.
mode_t Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(OpenTest, StoreFileAndItsLogAreForTheOwnerOnly) {
  TempDir dir;
  const std::string path = dir.File("storage.db");
  ::umask(022);
  auto db = NewKeyValueStorage(path);
  ASSERT_TRUE(db.has_value()) << fmt::Sprintf("%+v", db.error());
  File f;
  f.Type = kReceipt;
  // A write makes the -wal and -shm files exist, so all three modes can be checked.
  ASSERT_FALSE((*db)->NewFile(f));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(path + suffix), 0600u) << suffix;
}

TEST(OpenTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.File("storage.db");
  // open's mode is reduced by the umask, so fchmod sets exactly 0640 before the store sees the
  // file.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0640);
  ::close(fd);
  auto db = NewKeyValueStorage(path);
  ASSERT_TRUE(db.has_value()) << fmt::Sprintf("%+v", db.error());
  // Opening an existing file leaves its mode alone instead of narrowing it to 0600.
  EXPECT_EQ(Mode(path), 0640u);
}

// What opening refuses, and that it leaves the file as it found it.
TEST(OpenTest, ForeignFilesAreRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::string sql;   // run on a fresh SQLite database; empty: a plain file with text
    std::string text;  // the cause text
  };
  // The last case uses the same mark as a real store but user_version 2. It must be refused as
  // newer, not as foreign.
  const Case cases[] = {
      {"not a database", "", "file is not a database (sqlite 26)"},
      {"another program's database", "CREATE TABLE t(x); INSERT INTO t VALUES(1);", "file is not a store file"},
      {"another program's mark", "PRAGMA application_id = 7;", "file is not a store file"},
      {"another program's journal mode", "PRAGMA journal_mode = WAL; CREATE TABLE t(x);", "file is not a store file"},
      {"a newer store", "PRAGMA application_id = 1447775281; PRAGMA user_version = 2; CREATE TABLE t(x);",
       "store file is of a newer version"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("storage.db");
    if (c.sql.empty()) {
      // One 4096-byte page of 'x' has no SQLite header, so SQLite itself reports code 26.
      std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
    } else {
      auto raw = sqlite::Connection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw.has_value());
      ASSERT_FALSE(raw->Exec(c.sql)) << c.name;
    }
    // The raw connection closed at the end of the else block, so these bytes are the whole file
    // before the store tries it.
    const std::string before = ReadAll(path);
    auto db = NewKeyValueStorage(path);
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error().Text(), c.text) << c.name;
    // The %+v form puts the wrapper first and then the cause, indented by two spaces. Each line
    // ends in a newline.
    EXPECT_EQ(fmt::Sprintf("%+v", db.error()), "failed to open store file " + path + "\n  " + c.text + "\n")
        << c.name;
    EXPECT_EQ(ReadAll(path), before) << c.name;
    // No -wal file means the refused open neither switched the journal mode nor wrote anything.
    EXPECT_FALSE(Exists(path + "-wal")) << c.name;
  }
}

TEST(OpenTest, PathsThatCannotBeOpened) {
  TempDir dir;
  // The two cases are a directory, and a path whose parent directory does not exist.
  const std::pair<std::string, std::string> cases[] = {
      {dir.path(), "is a directory"},
      {dir.File("missing/storage.db"), "no such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto db = NewKeyValueStorage(path);
    ASSERT_FALSE(db.has_value()) << path;
    EXPECT_EQ(db.error().Text(), "open " + path + ": " + reason);
    EXPECT_EQ(fmt::Sprintf("%+v", db.error()), "failed to open store file " + path + "\n  open " + path + ": " +
                                                   reason + "\n");
  }
  // A failed open does not create the missing parent directory.
  EXPECT_FALSE(Exists(dir.File("missing")));
}

TEST(OpenTest, EmptyFilesBecomeStores) {
  TempDir dir;
  // zero has no bytes at all. blank is a valid SQLite file with no tables, since VACUUM on a new
  // database writes its header. Both must become working stores.
  const std::string zero = dir.File("zero.db"), blank = dir.File("blank.db");
  std::ofstream(zero).close();
  {
    auto raw = sqlite::Connection::Open(blank, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(raw.has_value());
    ASSERT_FALSE(raw->Exec("VACUUM"));
  }
  for (const auto& path : {zero, blank}) {
    auto db = NewKeyValueStorage(path);
    ASSERT_TRUE(db.has_value()) << fmt::Sprintf("%+v", db.error());
    File f;
    f.Type = kReceipt;
    EXPECT_FALSE((*db)->NewFile(f));
  }
}

TEST(OpenTest, SecondOpenInTheProcessTimesOut) {
  TempDir dir;
  const std::string path = dir.File("storage.db");
  // Within one process, the second open waits LockTimeout and then fails with ErrTimeout.
  // Resetting the first handle frees the file for the third open.
  auto first = NewKeyValueStorage(path);
  ASSERT_TRUE(first.has_value());
  Options o;
  // 200 ms keeps the wait short; the default wait is timed in the next test.
  o.LockTimeout = std::chrono::milliseconds(200);
  auto second = NewKeyValueStorage(path, o);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), ErrTimeout));
  EXPECT_EQ(fmt::Sprintf("%+v", second.error()), "failed to open store file " + path + "\n  timeout\n");
  first->reset();
  EXPECT_TRUE(NewKeyValueStorage(path, o).has_value());
}

TEST(OpenTest, SecondProcessWaitsFiveSecondsAndGetsTheStoreOnceTheHolderIsKilled) {
  TempDir dir;
  const std::string path = dir.File("storage.db");
  Child holder({STORE_WRITER, path, "hold"});
  ASSERT_TRUE(holder.Started());
  // Waiting for "ready" makes sure the child holds the store before the timed open starts.
  ASSERT_EQ(holder.ReadLine(), "ready");

  auto start = std::chrono::steady_clock::now();
  auto refused = NewKeyValueStorage(path);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrTimeout));
  // The default wait is about five seconds; the bounds allow 0.5 s early and 3 s of scheduling
  // delay.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));

  // Kill also reaps the child. The next open must succeed within a second, so the lock does not
  // outlive its process.
  holder.Kill();
  start = std::chrono::steady_clock::now();
  auto opened = NewKeyValueStorage(path);
  EXPECT_TRUE(opened.has_value()) << fmt::Sprintf("%+v", opened.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A writer killed at any moment: what it reported is there whole, nothing is half there.
TEST(DurabilityTest, WritesSurviveAWriterKilledAtAnyMoment) {
  TempDir dir;
  const std::string path = dir.File("storage.db");
  // A fresh seed each run kills the writer at a different point.
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> files, acks, archived;
  for (int round = 0; round < 6; ++round) {
    {
      // Each round passes its own start value: 1, 100001, 200001 and so on, 100000 apart.
      Child writer({STORE_WRITER, path, "write", std::to_string(1 + round * 100000)});
      ASSERT_TRUE(writer.Started());
      ASSERT_EQ(writer.ReadLine(), "ready");
      // The kill comes after 1 to 25 reported lines.
      const int before = std::uniform_int_distribution<int>(1, 25)(rng);
      // Lines are "file <id>", "ack <id>" or "arch <n>"; anything else fails the test.
      auto take = [&](const std::string& line) {
        std::istringstream in(line);
        std::string what, id;
        in >> what >> id;
        if (what == "file") files.insert(id);
        else if (what == "ack") acks.insert(id);
        else if (what == "arch") archived.insert(id);
        else ADD_FAILURE() << line;
      };
      for (int i = 0; i < before; ++i) {
        auto line = writer.ReadLine();
        ASSERT_TRUE(line.has_value());
        take(*line);
      }
      writer.Kill();
      while (auto line = writer.ReadLine(std::chrono::milliseconds(0))) take(*line);
    }

    // Reopening right after the kill must succeed on the file as the dead writer left it.
    auto db = NewKeyValueStorage(path);
    ASSERT_TRUE(db.has_value()) << fmt::Sprintf("%+v", db.error());
    auto raw = sqlite::Connection::Open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw.has_value());
    auto check = raw->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value());
    ASSERT_EQ(check->Step(), true);
    EXPECT_EQ(check->Text(0), "ok");

    // Every record of the file table is whole; its bytes follow from its number.
    auto st = raw->Prepare(
        "SELECT CAST(r.id AS TEXT), CAST(r.f6 AS TEXT), d.f10, d.f11, CAST(r.f1 AS TEXT),"
        " (r.f0 IS NULL) + (r.f1 IS NULL) + (r.f2 IS NULL) + (r.f3 IS NULL) + (r.f4 IS NULL) + (r.f5 IS NULL) +"
        " (r.f6 IS NULL) + (r.f7 IS NULL) + (r.f8 IS NULL) + (r.f9 IS NULL) + (r.f12 IS NULL) + (d.f10 IS NULL) +"
        " (d.f11 IS NULL), r.tbl FROM rec AS r LEFT JOIN rec_data AS d USING(rid) ORDER BY r.tbl, r.rid");
    ASSERT_TRUE(st.has_value());
    std::map<std::string, std::string> fileState;
    std::set<std::string> stored, storedAcks;
    while (st->Step().value_or(false)) {
      const std::string id = st->Text(0);
      const uint64_t n = std::stoull(st->Text(1));
      EXPECT_EQ(st->Int(5), 0) << id;
      // Table 1 holds the files. Any other table is treated as acknowledgements, whose header
      // pattern uses length 48 and seed 3.
      if (st->Int(6) == 1) {
        stored.insert(id);
        fileState[id] = st->Text(4);
        EXPECT_TRUE(bytes::Equal(st->Blob(2), Pattern(n, 191, 1))) << id;
        EXPECT_TRUE(bytes::Equal(st->Blob(3), Pattern(n, 2048, 2))) << id;
      } else {
        storedAcks.insert(id);
        EXPECT_TRUE(bytes::Equal(st->Blob(2), Pattern(n, 48, 3))) << id;
        // An acknowledgement may only exist when its file's state is "sent".
        EXPECT_EQ(fileState[id], "sent") << id;
      }
    }
    // Only reported ids must be present; a write cut off before its line was printed may or may
    // not be stored.
    for (const auto& id : files) EXPECT_TRUE(stored.count(id)) << "file " << id;
    for (const auto& id : acks) EXPECT_TRUE(storedAcks.count(id)) << "ack " << id;

    for (const auto& n : archived) {
      auto arch = raw->Prepare("SELECT f10, f11 FROM arch WHERE name = ?1");
      ASSERT_TRUE(arch.has_value());
      // Archived streams are found by name. Their two blobs must equal the file patterns of the
      // same number.
      arch->Bind(1, StreamName(std::stoull(n)));
      ASSERT_EQ(arch->Step(), true) << "archive " << n;
      EXPECT_TRUE(bytes::Equal(arch->Blob(0), Pattern(std::stoull(n), 191, 1))) << n;
      EXPECT_TRUE(bytes::Equal(arch->Blob(1), Pattern(std::stoull(n), 2048, 2))) << n;
    }
  }
  // Guards against a run in which the writer never reported a file, which would make every check
  // above vacuous.
  EXPECT_FALSE(files.empty());
}

}  // namespace
}  // namespace varkoll::storage::testing
