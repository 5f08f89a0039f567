// Package storage: the persistent queue of fiscal files.
//
// Every fiscal file lives in the table of its file type as one record of fields; its
// acknowledgement lives in the table of type + 20 under the same record id. Full receipts are
// also kept in an archive table by month. One `DB` is opened at start and shared by every
// thread for the life of the process; each operation is one transaction of its own.
//
//   VK_TRY_ASSIGN(auto db, storage::NewKeyValueStorage("storage.db"));
//   storage::File f{.Type = storage::kReceipt, .TerminalID = "...", ...};
//   if (auto err = db->NewFile(f)) return err;   // f.RecID is the new record id
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::storage {

// The type of a fiscal file; it selects the file's table.
class FileType {
 public:
  constexpr FileType() = default;
  constexpr FileType(uint8_t v) : v_(v) {}  // NOLINT: a number is a type
  constexpr operator uint8_t() const { return v_; }

  // The table name; the empty text for a number that names no table.
  std::string String() const;
  // The one-byte key of the table.
  bytes::Bytes BucketID() const { return {v_}; }

 private:
  uint8_t v_ = 0;
};

inline constexpr FileType kFullReceipt{1};
inline constexpr FileType kZReport{2};
inline constexpr FileType kReceipt{3};
inline constexpr FileType kAdvanceReceipt{4};
inline constexpr FileType kCreditReceipt{5};
inline constexpr FileType kEncodedFullReceiptBody{9};
inline constexpr FileType kFullReceiptAck{21};
inline constexpr FileType kZReportAck{22};
inline constexpr FileType kReceiptAck{23};
inline constexpr FileType kAdvanceReceiptAck{24};
inline constexpr FileType kCreditReceiptAck{25};
inline constexpr FileType kEncodedFullReceiptBodyAck{29};
inline constexpr FileType kFullReceiptArchive{100};

// The type whose table holds the acknowledgements of a file type, and back; 0 for a number
// outside the six pairs.
FileType FileTypeToAckType(FileType t);
FileType AckTypeToFileType(FileType t);

// The state of a stored file: a text.
class FileState {
 public:
  FileState() = default;
  FileState(std::string s) : s_(std::move(s)) {}       // NOLINT
  FileState(const char* s) : s_(s) {}                  // NOLINT
  FileState(std::string_view s) : s_(s) {}             // NOLINT
  const std::string& String() const { return s_; }
  friend bool operator==(const FileState& a, const FileState& b) = default;
  friend auto operator<=>(const FileState& a, const FileState& b) = default;

 private:
  std::string s_;
};

inline const FileState kStateNew{"new"};
inline const FileState kStatePostponed{"postponed"};
inline const FileState kStatePostponed1{"postponed-1"};
inline const FileState kStatePostponed2{"postponed-2"};
inline const FileState kStatePostponed3{"postponed-3"};
inline const FileState kStatePostponed4{"postponed-4"};
inline const FileState kStatePostponed5{"postponed-5"};
inline const FileState kStatePostponed6{"postponed-6"};
inline const FileState kStatePostponed7{"postponed-7"};
inline const FileState kStatePostponed8{"postponed-8"};
inline const FileState kStatePostponed9{"postponed-9"};
inline const FileState kStateRejected{"rejected"};
inline const FileState kStateSent{"sent"};
inline const FileState kStateBad{"bad"};
inline const FileState kStateBanned{"banned"};
inline const FileState kStateAckError{"ack-error"};
inline const FileState kStateAck{"ack"};

// Whether a file in this state is handed out for sending (or passing on to its drive):
// "new", "postponed" and "postponed-1" to "postponed-9".
bool AllowSendFile(const FileState& s);

// The one-byte key of a field of a record.
class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(uint8_t k) : k_(k) {}
  constexpr uint8_t Key() const { return k_; }
  // The name that failure messages print; the empty text for the type field and unknown keys.
  std::string String() const;
  friend constexpr bool operator==(Field a, Field b) = default;

 private:
  uint8_t k_ = 0;
};

inline constexpr Field kFieldType{0};
inline constexpr Field kFieldState{1};
inline constexpr Field kFieldFactoryID{2};
inline constexpr Field kFieldTerminalID{3};
inline constexpr Field kFieldAppletVersion{4};
inline constexpr Field kFieldFileVersion{5};
inline constexpr Field kFieldReceiptSeq{6};
inline constexpr Field kFieldCloseTime{7};
inline constexpr Field kFieldCreateTime{8};
inline constexpr Field kFieldUpdateTime{9};
inline constexpr Field kFieldFileHeader{10};
inline constexpr Field kFieldFileBody{11};
inline constexpr Field kFieldCryptoParamSet{12};
inline constexpr Field kFieldNotice{13};
inline constexpr Field kFieldArchiveFileName{0x81};

// One stored fiscal file, as callers pass it in and get it back.
struct File {
  std::string RecID;  // empty in a new file: the store assigns the table's next number
  FileType Type;
  uint8_t Version = 0;
  std::string FactoryID;
  std::string TerminalID;
  std::string AppletVersion;
  std::string ReceiptSeq;
  std::string CloseTime;
  FileState State;
  std::string CreateTime;  // local time "2006-01-02 15:04:05"
  std::string UpdateTime;  // set by every state change
  bytes::Bytes Header;
  bytes::Bytes Body;
  uint8_t CryptoParamSet = 0;
  // Never stored: the acknowledgement pass marks a file with its drive's failure here.
  errors::Error Error;
  // Never stored, never read by the store.
  bool Cancel = false;
};

// Decides which states a count takes in.
using StateTest = std::function<bool(const FileState&)>;

// Count per terminal id; the map is kept beside a failure.
struct FilesCount {
  std::map<std::string, uint32_t> ByTerminalID;
  errors::Error Err;
};

// Archived records per month ("2024-03").
using ArchivedCount = std::map<std::string, uint32_t>;

class DB {
 public:
  virtual ~DB() = default;

  // Keeps header and body under the name in the current month; failures are only logged.
  virtual void ArchiveFile(std::string_view archFileName, bytes::View header, bytes::View body) = 0;
  // Deletes the records in "ack" and every archive month but the newest two.
  virtual errors::Error Clean() = 0;
  // The pending files of a table in key order, at most limit of them but at least one.
  virtual tl::expected<std::vector<File>, errors::Error> FetchFiles(FileType fileType, uint32_t limit) = 0;
  virtual ArchivedCount GetArchivedFilesCount() = 0;
  virtual FilesCount GetFilesCountOfState(const StateTest& countIfState,
                                          const std::vector<FileType>& fileTypes) = 0;
  // Every record of the tables, without header and body.
  virtual tl::expected<std::vector<File>, errors::Error> ListFiles(const std::vector<FileType>& fileTypes) = 0;
  // Stores a new file in "new"; fills file.RecID when it was empty.
  virtual errors::Error NewFile(File& file) = 0;
  // One step along "postponed", "postponed-1" ... "postponed-9", "rejected".
  virtual errors::Error PostponeFile(FileType fileType, std::string_view recID, std::string_view notice) = 0;
  // Stores the acknowledgement in "new" and sets its file to "sent", together.
  virtual errors::Error SaveAckFileSentRecFile(File& ackFile) = 0;
  virtual errors::Error SetFileState(FileType fileType, std::string_view recID, const FileState& state,
                                     std::string_view notice) = 0;
  // The same state on a file and on its acknowledgement, in one commit.
  virtual errors::Error SetRecAckFileStates(FileType recFileType, std::string_view recID,
                                            const FileState& state, std::string_view notice) = 0;
};

// Base errors.
extern const errors::Error ErrTimeout;          // "timeout": the store file is locked by another
extern const errors::Error ErrBucketExists;     // "bucket already exists": a duplicate record id
extern const errors::Error ErrFileTypeUnknown;  // "file type is unknown"

// Settings that tests change; the defaults are those of the service.
struct Options {
  // How long opening waits for another process to let go of the store file.
  std::chrono::milliseconds LockTimeout{5000};
  // The clock of update times and archive months; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Clock;
};

// Opens the store file, creating it with mode 0600 when it does not exist.
tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path);
tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path,
                                                                    const Options& options);

}  // namespace varkoll::storage
