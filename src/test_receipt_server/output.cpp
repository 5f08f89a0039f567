#include "test_receipt_server/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "fileio/fileio.h"
#include "fmt/fmt.h"
#include "logger/logger.h"

namespace varkoll::test_receipt_server {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0655;

// Writes data to a fresh hidden temporary file beside path and renames it over path; the
// errors name the temporary file, the rename names the path. The copies are the server's
// output for the tester, written for every file it accepts: not synced.
errors::Error ReplaceFile(const std::string& path, bytes::View data) {
  auto wrap = [](const fileio::Failure& f) {
    return errors::FromErrno(f.errnum, fileio::StepOp(f.step), f.step == fileio::Step::kRename ? f.path : f.temp);
  };
  return fileio::ReplaceFile(path, data, {.mode = kFileMode, .sync = false, .hiddenTemp = true, .wrap = wrap});
}

}  // namespace

std::string MinuteFolder(const std::string& dir, std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::Sprintf("%v/%04d/%02d/%02d/%02d/%02d", dir, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min);
}

errors::Error MakeFolders(const std::string& path) {
  // Nearly always the minute's folder is there already. A look-up shares the directories,
  // while mkdir locks each parent even when it only finds the folder: connections saving
  // at once would queue on them.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return nullptr;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), kFolderMode) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errors::FromErrno(e == EEXIST ? ENOTDIR : e, "mkdir", part);
  }
  return nullptr;
}

SaveResult Save2tmp(const std::string& dir, std::chrono::system_clock::time_point t, const std::string& terminalID,
                    uint16_t version, const std::string& number, const std::string& suffix, bytes::View data) {
  std::string folder = MinuteFolder(dir, t) + "/" + terminalID;
  std::string path = folder + "/" + fmt::Sprintf("%v-%04X-%016v.%v", terminalID, version, number, suffix);
  if (auto err = MakeFolders(folder)) {
    logger::Errorf("failed to create tmp dir %v: %v", folder, err);
    return {path, err};
  }
  if (auto err = ReplaceFile(path, data)) {
    logger::Errorf("failed to save file %v: %v", path, err);
    return {path, err};
  }
  return {path, nullptr};
}

}  // namespace varkoll::test_receipt_server
