/*
 * Whole-file reading, writing and replacing, plus directory creation, over plain POSIX calls. Each
 * failing call and its errno become an error that names the operation and the path. Each file's
 * descriptor is held by fileio::Fd, and WriteFile goes through SyncClose so that a success means
 * both fsync and close succeeded. ReplaceFile only checks the target and its folder before handing
 * the write to fileio::ReplaceFile.
 */
#include "tlsmanager/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/fileio.h"

namespace varkoll::tlsmanager {

namespace {

using fileio::Fd;

// Flushes with fsync and then checks close as well, since a write error can surface at either
// step; returns null only when both succeed.
errors::Error SyncClose(Fd& fd, const std::string& path) {
  if (::fsync(fd.Get()) != 0) return errors::FromErrno(errno, "sync", path);
  if (fd.Close() != 0) return errors::FromErrno(errno, "close", path);
  return nullptr;
}

}  // namespace

// Reads in 16 KiB chunks until read returns 0, appending each one. An interrupted read is retried,
// and any other failure discards what was read. An empty file gives an empty buffer.
tl::expected<bytes::Bytes, errors::Error> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return tl::unexpected(errors::FromErrno(errno, "open", path));
  bytes::Bytes out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errors::FromErrno(errno, "read", path));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

errors::Error WriteFile(const std::string& path, bytes::View data, mode_t mode) {
  // O_TRUNC empties an existing file before anything is written, so a failure after this point
  // leaves it short; mode only matters when the file is created.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return errors::FromErrno(errno, "open", path);
  if (int e = fileio::WriteAll(fd.Get(), data)) return errors::FromErrno(e, "write", path);
  return SyncClose(fd, path);
}

errors::Error ReplaceFile(const std::string& path, bytes::View data, mode_t mode) {
  {
    // Opening without truncation tells whether the target may be written, and refuses a
    // folder, without touching what it holds.
    Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // ENOENT is the one open failure let through, because a missing target is simply created by
    // the replace; a denied or read-only target, or a directory, stops here with its own errno.
    if (probe.Get() < 0 && errno != ENOENT) return errors::FromErrno(errno, "open", path);
    if (probe.Get() < 0) {
      // The folder must exist; say so in the target's name.
      struct stat st;
      if (::stat(fileio::FolderOf(path).c_str(), &st) != 0) return errors::FromErrno(errno, "open", path);
    }
  }
  // The probe descriptor has already been closed by the end of the block when the real replace
  // runs.
  return fileio::ReplaceFile(path, data, {.mode = mode});
}

errors::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path ends the recursion: a directory is success and anything else is ENOTDIR. stat
  // follows links, so a link to a directory also counts.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errors::FromErrno(ENOTDIR, "mkdir", path);
  }
  // Trailing slashes are skipped when looking for the parent, so "a/b/" has parent "a"; a lone "/"
  // is kept as it is.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.find_last_of('/', end - 1);
  // slash > 0 stops the recursion at the root: "/x" and a bare "x" have no parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // mkdir can fail because the directory appeared in between; finding a directory there
    // afterwards counts as success, and otherwise mkdir's own errno is reported.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return errors::FromErrno(e, "mkdir", path);
  }
  return nullptr;
}

// Any stat failure, a denied lookup included, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace varkoll::tlsmanager
