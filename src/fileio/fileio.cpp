/*
 * Writes files whole by way of a temporary file, and keeps file descriptors owned. ReplaceFile
 * draws a temporary name beside the target with TempName and creates that file exclusively in an
 * Fd. It writes the file with WriteAll, syncs it if asked, and closes it through Fd::Close so that
 * a close error is seen. It then renames the file over the path and syncs the folder that FolderOf
 * names. Every failing step goes through one lambda that turns the Step and errno into an Error,
 * with StepOp naming the call in the default text.
 */
#include "fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "hex/hex.h"

namespace varkoll::fileio {

void Fd::Reset(int fd) {
  // Resetting to the descriptor already held leaves it open instead of closing the number it goes
  // on holding.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Release comes before close, so the descriptor is given up even when close fails.
  return ::close(Release());
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const char* StepOp(Step step) {
  switch (step) {
    case Step::kCreate: return "open";
    case Step::kChmod: return "chmod";
    case Step::kWrite: return "write";
    case Step::kSync: return "sync";
    case Step::kClose: return "close";
    case Step::kRename: return "rename";
    case Step::kSyncFolder: return "sync";
  }
  return "write";
}

int WriteAll(int fd, bytes::View data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    data = data.subspan(size_t(n));
  }
  return 0;
}

namespace {

// A name beside path that no one else picks: eight random bytes, and a new draw while
// the name is taken.
std::string TempName(const std::string& path, bool hidden) {
  static thread_local std::random_device rd;
  uint8_t r[8];
  for (auto& b : r) b = uint8_t(rd());
  const size_t slash = path.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(0, at);
  if (hidden) name += '.';
  name.append(path, at);
  name += '.';
  name += hex::Encode(r);
  name += ".tmp";
  return name;
}

}  // namespace

errors::Error ReplaceFile(const std::string& path, bytes::View data, const ReplaceOptions& options) {
  const std::string folder = FolderOf(path);
  std::string temp;
  auto failed = [&](Step step, int errnum) {
    Failure f{step, errnum, path, temp, folder};
    errors::Error err = options.wrap ? options.wrap(f) : nullptr;
    if (!err && (!options.wrap || step != Step::kSyncFolder)) {
      err = errors::FromErrno(errnum, StepOp(step), step == Step::kSyncFolder ? folder : path);
    }
    return err;
  };

  Fd fd;
  // Up to 16 names are tried, and only EEXIST draws a new one; any other open error returns at
  // once.
  for (int attempt = 0; !fd && attempt < 16; attempt++) {
    temp = TempName(path, options.hiddenTemp);
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (!fd && errno != EEXIST) return failed(Step::kCreate, errno);
  }
  if (!fd) return failed(Step::kCreate, EEXIST);

  // Before the rename every failure takes the temporary file away again.
  auto undo = [&](Step step, int errnum) {
    // Closes the temporary file before it is unlinked. After a failed Close, or at the rename, the
    // descriptor is already given up, so nothing is closed twice.
    fd.Reset();
    ::unlink(temp.c_str());
    return failed(step, errnum);
  };
  if (options.exactMode && ::fchmod(fd.Get(), options.mode) != 0) return undo(Step::kChmod, errno);
  if (int e = WriteAll(fd.Get(), data)) return undo(Step::kWrite, e);
  if (options.sync && ::fsync(fd.Get()) != 0) return undo(Step::kSync, errno);
  if (fd.Close() != 0) return undo(Step::kClose, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return undo(Step::kRename, errno);

  if (!options.sync) return nullptr;
  // A folder we may not read cannot be synced; the file is in place all the same.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fsync(dir.Get()) != 0) return failed(Step::kSyncFolder, errno);
  return nullptr;
}

}  // namespace varkoll::fileio
