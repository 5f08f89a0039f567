// The store on SQLite. The logical layout (tables of records of fields, the archive by month)
// maps onto a fixed schema:
//
//   bucket(tbl, seq)          one row per table that exists, with its record sequence
//   rec(rid, tbl, id, f0..f9, f12, f13)   one row per record; column fK is field K,
//                             NULL an absent field, a zero-length blob a present empty one
//   rec_data(rid, f10, f11)   header and body, apart so that scans never read them
//   arch(month, name, f129, f10, f11)     archive records; the archive table exists when
//                             bucket has its row
//
// Keys and values are blobs, so ORDER BY id is the order of unsigned byte strings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "storage/sqlite.h"
#include "storage/storage.h"

namespace varkoll::storage {

inline constexpr int64_t kApplicationID = 1447775281;  // "VKL1"
inline constexpr int64_t kSchemaVersion = 1;

// Writers take turns in the order they came: a plain mutex let one of eight busy writers
// wait for close to a second while the others went round again.
class TurnLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    const uint64_t mine = next_++;
    turn_.wait(l, [&] { return serving_ == mine; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
};

class KeyValueDB final : public DB {
 public:
  ~KeyValueDB() override;

  void ArchiveFile(std::string_view archFileName, bytes::View header, bytes::View body) override;
  errors::Error Clean() override;
  tl::expected<std::vector<File>, errors::Error> FetchFiles(FileType fileType, uint32_t limit) override;
  ArchivedCount GetArchivedFilesCount() override;
  FilesCount GetFilesCountOfState(const StateTest& countIfState,
                                  const std::vector<FileType>& fileTypes) override;
  tl::expected<std::vector<File>, errors::Error> ListFiles(const std::vector<FileType>& fileTypes) override;
  errors::Error NewFile(File& file) override;
  errors::Error PostponeFile(FileType fileType, std::string_view recID, std::string_view notice) override;
  errors::Error SaveAckFileSentRecFile(File& ackFile) override;
  errors::Error SetFileState(FileType fileType, std::string_view recID, const FileState& state,
                             std::string_view notice) override;
  errors::Error SetRecAckFileStates(FileType recFileType, std::string_view recID, const FileState& state,
                                    std::string_view notice) override;

  // Stores many new files in one commit (filling benchmark fixtures); states as given.
  errors::Error NewFilesInOneCommit(std::vector<File>& files);

 private:
  friend tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path,
                                                                             const Options& options);
  KeyValueDB(std::string path, fileio::Fd lockFd, Options options);
  errors::Error Init();

  using TxBody = std::function<errors::Error(sqlite::Connection&)>;
  // One write transaction: BEGIN IMMEDIATE, body, COMMIT; a failing body rolls back.
  errors::Error Update(const TxBody& body);
  // One read transaction over a pooled connection: one snapshot for the whole body.
  errors::Error View(const TxBody& body);

  tl::expected<sqlite::Connection, errors::Error> Connect();
  std::chrono::system_clock::time_point Now() const;
  errors::Error SaveFile(sqlite::Connection& c, File& file, const FileState& state);
  using StateHandler = std::function<FileState(const FileState&)>;
  errors::Error UpdateState(sqlite::Connection& c, FileType table, std::string_view recID,
                            const FileState& state, std::string_view notice, const StateHandler& handler);
  errors::Error ReplaceSettledAck(sqlite::Connection& c, File& ackFile);

  std::string path_;
  fileio::Fd lockFd_;  // our flock; closed after every SQLite connection
  Options options_;
  TurnLock writeMu_;
  sqlite::Connection writer_;
  std::mutex poolMu_;
  std::vector<sqlite::Connection> readers_;
};

// Shared by the operations of the store.
// "2024-03": the local month of t, as the archive names its months.
std::string MonthText(std::chrono::system_clock::time_point t);
// The record view's failure of a field write.
errors::Error PutError(errors::Error err, Field field, std::string_view recID, FileType table);
tl::expected<bool, errors::Error> TableExists(sqlite::Connection& c, FileType table);

}  // namespace varkoll::storage
