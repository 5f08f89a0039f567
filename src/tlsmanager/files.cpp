#include "tlsmanager/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "hex/hex.h"
#include "netio/netio.h"

namespace varkoll::tlsmanager {

namespace {

using netio::Fd;

errors::Error WriteAll(int fd, bytes::View data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, "write", path);
    }
    done += size_t(n);
  }
  return nullptr;
}

errors::Error SyncClose(Fd& fd, const std::string& path) {
  if (::fsync(fd.Get()) != 0) return errors::FromErrno(errno, "sync", path);
  if (fd.Close() != 0) return errors::FromErrno(errno, "close", path);
  return nullptr;
}

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return errors::FromErrno(errno, "open", path);
  if (auto err = WriteAll(fd.Get(), data, path)) return err;
  return SyncClose(fd, path);
}

errors::Error ReplaceFile(const std::string& path, bytes::View data, mode_t mode) {
  {
    // Opening without truncation tells whether the target may be written, and refuses a
    // folder, without touching what it holds.
    Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (probe.Get() < 0 && errno != ENOENT) return errors::FromErrno(errno, "open", path);
    if (probe.Get() < 0) {
      // The folder must exist; say so in the target's name.
      struct stat st;
      if (::stat(Folder(path).c_str(), &st) != 0) return errors::FromErrno(errno, "open", path);
    }
  }
  std::random_device rd;
  std::string tmp;
  int fdnum = -1;
  for (int attempt = 0; fdnum < 0 && attempt < 16; attempt++) {
    uint8_t r[8];
    for (auto& b : r) b = uint8_t(rd());
    tmp = path + "." + hex::Encode(r) + ".tmp";
    fdnum = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fdnum < 0 && errno != EEXIST) return errors::FromErrno(errno, "open", path);
  }
  if (fdnum < 0) return errors::FromErrno(EEXIST, "open", path);
  Fd fd(fdnum);
  errors::Error err = WriteAll(fd.Get(), data, path);
  if (!err) err = SyncClose(fd, path);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errors::FromErrno(errno, "rename", path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  Fd dir(::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0 && ::fsync(dir.Get()) != 0) return errors::FromErrno(errno, "sync", Folder(path));
  return nullptr;
}

errors::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errors::FromErrno(ENOTDIR, "mkdir", path);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return errors::FromErrno(e, "mkdir", path);
  }
  return nullptr;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace varkoll::tlsmanager
