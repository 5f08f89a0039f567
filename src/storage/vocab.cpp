// The vocabularies of the store: table names, the type pairs, states and field names.
#include <array>

#include "storage/storage.h"

namespace varkoll::storage {
namespace {

struct TypeName {
  uint8_t type;
  std::string_view name;
};

// FileType::String scans these rows in order; a type absent from them, such as 0, yields an empty
// string.
constexpr TypeName kTableNames[] = {
    {1, "full-receipt"},
    {2, "z-report"},
    {3, "receipt"},
    {4, "advance-receipt"},
    {5, "credit-receipt"},
    {9, "encoded-full-receipt-body"},
    {21, "full-receipt-ack"},
    {22, "z-report-ack"},
    {23, "receipt-ack"},
    {24, "advance-receipt-ack"},
    {25, "credit-receipt-ack"},
    {29, "encoded-full-receipt-body-ack"},
    {100, "full-receipt-archive"},
};

// File type and the type of its acknowledgements.
constexpr std::array<std::pair<uint8_t, uint8_t>, 6> kAckPairs = {{
    {1, 21}, {2, 22}, {3, 23}, {4, 24}, {5, 25}, {9, 29},
}};

// Indexed by a field's key, so key 1 is "state" and key 13 "notice".
constexpr std::string_view kFieldNames[] = {
    "",           "state",       "factory-id",  "terminal-id",   "applet-version",
    "file-version", "receipt-seq", "close-time", "create-time",  "update-time",
    "file-header",  "file-body",   "crypto-param-set", "notice",
};

}  // namespace

const errors::Error ErrTimeout = errors::New("timeout");
const errors::Error ErrBucketExists = errors::New("bucket already exists");
const errors::Error ErrFileTypeUnknown = errors::New("file type is unknown");

std::string FileType::String() const {
  for (const auto& t : kTableNames) {
    if (t.type == v_) return std::string(t.name);
  }
  return {};
}

// A type without a pair, such as 100 or an acknowledgement type itself, maps to 0.
FileType FileTypeToAckType(FileType t) {
  for (auto [file, ack] : kAckPairs) {
    if (file == t) return ack;
  }
  return 0;
}

// The inverse scan: 23 gives 3, and any type that is not an acknowledgement type gives 0.
FileType AckTypeToFileType(FileType t) {
  for (auto [file, ack] : kAckPairs) {
    if (ack == t) return file;
  }
  return 0;
}

// Only a new file or one in any of the ten postponed states may be sent.
bool AllowSendFile(const FileState& s) {
  static const FileState kSendable[] = {
      kStateNew,        kStatePostponed,  kStatePostponed1, kStatePostponed2,
      kStatePostponed3, kStatePostponed4, kStatePostponed5, kStatePostponed6,
      kStatePostponed7, kStatePostponed8, kStatePostponed9,
  };
  for (const auto& p : kSendable) {
    if (p == s) return true;
  }
  return false;
}

std::string Field::String() const {
  if (k_ < std::size(kFieldNames)) return std::string(kFieldNames[k_]);
  // Keys from 14 on, past the array, are named only when they equal the archive file name field's
  // key.
  if (k_ == kFieldArchiveFileName.Key()) return "archive-file-name";
  return {};
}

}  // namespace varkoll::storage
