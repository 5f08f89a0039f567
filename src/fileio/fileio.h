// Package fileio: owned file descriptors and files written whole. Fd closes a descriptor
// (file, pipe, socket) when it goes; ReplaceFile puts new contents in place of a file so that
// a reader, or a crash, never meets half of them: a temporary file beside it is written,
// synced and renamed over the path, and the folder is synced so that the rename lasts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::fileio {

// One owned file descriptor (socket, file, pipe), closed when the object goes; move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);
  // Closes now, for a caller that must know whether the last writes reached the file: 0, or
  // -1 with errno set. The descriptor is given up either way (a failed close is not retried).
  int Close();

 private:
  int fd_ = -1;
};

// The steps of ReplaceFile that can fail, in their order.
enum class Step { kCreate, kChmod, kWrite, kSync, kClose, kRename, kSyncFolder };

// The system call's name of a step, as the default errors say it: "open", "chmod", "write",
// "sync", "close", "rename", and "sync" for the folder.
const char* StepOp(Step step);

// A failed step: the system error, the target and the temporary file (already removed).
// For kSyncFolder, folder is the folder that could not be synced.
struct Failure {
  Step step;
  int errnum;
  const std::string& path;
  const std::string& temp;
  const std::string& folder;
};

struct ReplaceOptions {
  // The mode of the new file, as given to open (the umask applies) ...
  mode_t mode = 0600;
  // ... or exactly, set after the create whatever the umask.
  bool exactMode = false;
  // False leaves out both syncs, for files that are cheap to make again and written often:
  // the rename still keeps readers from half a file, but a crash may lose the new one.
  bool sync = true;
  // A temporary name that starts with a dot ("dir/.name.<random>.tmp" in place of
  // "dir/name.<random>.tmp"), for folders whose readers pass over hidden files.
  bool hiddenTemp = false;
  // The error of a failed step. Empty: errors::FromErrno(errnum, StepOp(step), path), the
  // folder in place of the path for the folder sync. For the folder sync alone no error
  // from wrap lets the failure pass: the new file is in place by then.
  std::function<errors::Error(const Failure&)> wrap = nullptr;
};

// Replaces the file at path by data: a fresh temporary file beside it (created exclusively,
// never an existing file) is written whole, synced, closed and renamed over the path, then
// the folder is synced. On a failure before the rename the temporary file is removed and
// the path keeps what it held.
errors::Error ReplaceFile(const std::string& path, bytes::View data, const ReplaceOptions& options = {});

// Writes all of data to fd, again after an interrupted or short write: 0, or the errno of
// the write that failed (EIO for one that took nothing).
int WriteAll(int fd, bytes::View data);

// The folder of a path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

}  // namespace varkoll::fileio
