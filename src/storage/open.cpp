// Opening the store file: our own descriptor and lock first, then SQLite.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "errors/result.h"
#include "fileio/fileio.h"
#include "storage/key_value_db.h"
#include "storage/schema.h"

namespace varkoll::storage {
namespace {

const errors::Error ErrNotStoreFile = errors::New("file is not a store file");
const errors::Error ErrNewerStoreFile = errors::New("store file is of a newer version");

constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr int kBusyTimeoutMs = 5000;
// Commits reach the disk before they return; a deleted record takes its header and body
// along; deleted bytes are zeroed where that costs no extra writes (a full zeroing made the
// cleaning of large tables write every freed page once more); a cache large enough that
// walking a table of 100k records in key order stays in memory.
constexpr const char* kConnectionSettings =
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA secure_delete = FAST; PRAGMA cache_size = -16384;";

// A new directory entry survives a crash only once its directory is synced.
errors::Error SyncDir(const std::string& path) {
  std::string dir = fileio::FolderOf(path);
  fileio::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::FromErrno(errno, "open", dir);
  if (::fsync(fd.Get()) != 0) return errors::FromErrno(errno, "fsync", dir);
  return nullptr;
}

// Exclusive for the life of the store: a second process waits, then gives up.
errors::Error Lock(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return nullptr;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errors::FromErrno(errno, "flock");
    if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout;
    std::this_thread::sleep_for(kLockRetry);
  }
}

tl::expected<int64_t, errors::Error> QueryInt(sqlite::Connection& c, std::string_view sql) {
  VK_TRY_ASSIGN(auto st, c.Prepare(sql));
  VK_TRY_ASSIGN(auto row, st.Step());
  return row ? st.Int(0) : 0;
}

// Refuses other programs' databases and newer layouts before anything is written; true when
// the file is still empty of any schema.
tl::expected<bool, errors::Error> CheckFile(sqlite::Connection& c) {
  // The first statement is where SQLite reads the file at all.
  VK_TRY_ASSIGN(auto tables, QueryInt(c, "SELECT count(*) FROM sqlite_schema"));
  VK_TRY_ASSIGN(auto app, QueryInt(c, "PRAGMA application_id"));
  VK_TRY_ASSIGN(auto version, QueryInt(c, "PRAGMA user_version"));
  if (app == 0 && tables == 0 && version == 0) return true;
  if (app != kApplicationID || version < 1) return tl::unexpected(ErrNotStoreFile);
  if (version > kSchemaVersion) return tl::unexpected(ErrNewerStoreFile);
  return false;
}

errors::Error CreateSchema(sqlite::Connection& c) {
  std::string sql = "BEGIN IMMEDIATE;";
  sql += schema::kCreate;
  sql += fmt::Sprintf("PRAGMA application_id = %d; PRAGMA user_version = %d; COMMIT;", kApplicationID,
                      kSchemaVersion);
  auto err = c.Exec(sql);
  if (err && !sqlite3_get_autocommit(c.get())) c.Exec("ROLLBACK");
  return err;
}

}  // namespace

KeyValueDB::KeyValueDB(std::string path, fileio::Fd lockFd, Options options)
    : path_(std::move(path)), lockFd_(std::move(lockFd)), options_(std::move(options)) {}

KeyValueDB::~KeyValueDB() {
  // Closing any descriptor of the file drops SQLite's POSIX locks on it, so ours goes last.
  readers_.clear();
  writer_ = sqlite::Connection();
  lockFd_.Reset();
}

tl::expected<sqlite::Connection, errors::Error> KeyValueDB::Connect() {
  auto c = sqlite::Connection::Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!c) return c;
  sqlite3_busy_timeout(c->get(), kBusyTimeoutMs);
  if (auto err = c->Exec(kConnectionSettings)) return tl::unexpected(err);
  return c;
}

errors::Error KeyValueDB::Init() {
  VK_TRY_ASSIGN(auto c, Connect());
  VK_TRY_ASSIGN(auto fresh, CheckFile(c));
  auto mode = c.Prepare("PRAGMA journal_mode = WAL");
  VK_TRY(mode);
  VK_TRY_ASSIGN(auto row, mode->Step());
  if (!row || mode->Text(0) != "wal") return errors::New("store file does not take a write-ahead log");
  mode = sqlite::Statement();
  if (fresh) {
    if (auto err = CreateSchema(c)) return err;
  }
  writer_ = std::move(c);
  return nullptr;
}

tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path) {
  return NewKeyValueStorage(path, Options{});
}

tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path,
                                                                    const Options& options) {
  auto fail = [&](errors::Error err) {
    return tl::unexpected(errors::Wrapf(std::move(err), "failed to open store file %v", path));
  };
  // SQLite alone would create the file 0644; its -wal and -shm files take the store's mode.
  bool created = true;
  fileio::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    created = false;
    fd.Reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  }
  if (!fd) return fail(errors::FromErrno(errno, "open", path));
  if (created) {
    if (auto err = SyncDir(path)) {
      ::unlink(path.c_str());
      return fail(err);
    }
  }
  if (auto err = Lock(fd.Get(), options.LockTimeout)) return fail(err);
  std::shared_ptr<KeyValueDB> db(new KeyValueDB(path, std::move(fd), options));
  if (auto err = db->Init()) {
    db.reset();
    // A file made here and refused leaves nothing behind.
    if (created) ::unlink(path.c_str());
    return fail(err);
  }
  return db;
}

}  // namespace varkoll::storage
