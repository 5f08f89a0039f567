// The copies of accepted files under the receipts directory:
//   <dir>/YYYY/MM/DD/hh/mm/<terminal id>/<terminal id>-<VVVV>-<number, 16 wide>.<suffix>
// from the local time passed in. Folders are made 0755 and files 0655 (less the umask); a
// file is written to a temporary name in its folder and renamed over the target, so that
// concurrent writers of one path leave one whole copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::test_receipt_server {

inline constexpr const char* kSuffixFullReceipt = "ef4";
inline constexpr const char* kSuffixZReport = "etz";
inline constexpr const char* kSuffixReceipt = "etr";
inline constexpr const char* kSuffixAdvance = "ar4";
inline constexpr const char* kSuffixCredit = "cr4";
inline constexpr const char* kSuffixEncodedBody = "rb4";
inline constexpr const char* kSuffixJSON = ".json";
inline constexpr const char* kSuffixJSONError = ".json.err";

struct SaveResult {
  std::string path;  // also when the write failed
  errors::Error err;
};

SaveResult Save2tmp(const std::string& dir, std::chrono::system_clock::time_point t, const std::string& terminalID,
                    uint16_t version, const std::string& number, const std::string& suffix, bytes::View data);

// Folder path of the local time t: <dir>/YYYY/MM/DD/hh/mm.
std::string MinuteFolder(const std::string& dir, std::chrono::system_clock::time_point t);

// mkdir -p with mode 0755 (less the umask).
errors::Error MakeFolders(const std::string& path);

}  // namespace varkoll::test_receipt_server
