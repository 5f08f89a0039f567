// Test support for the TLS manager and the certificate modes: a temporary folder, files,
// and the openssl command as the independent reader.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "errors/errors.h"

namespace varkoll::tlstest {

inline std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error together
};

// Runs a shell command and collects what it writes.
inline Output Sh(const std::string& cmd) {
  Output out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int st = pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char d[] = "/tmp/varkoll-tls-XXXXXX";
    if (mkdtemp(d)) path_ = d;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("chmod -R u+w " + path_ + " 2>/dev/null; rm -rf " + path_).c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace varkoll::tlstest
