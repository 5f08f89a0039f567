/*
 * Implements the process-wide logger. The level, the caller flag and the output descriptor live in
 * atomics that the setters change. Each entry is built by FormatLine outside the lock and then
 * handed whole to WriteAll under one mutex. The same mutex also serializes raw dump text and the
 * fatal exit.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "errors/errors.h"
#include "timetext/timetext.h"

namespace varkoll::logger {
namespace {

// Before the logging mode runs, entries go to standard error at level 4.
std::atomic<uint32_t> g_level{kInfo};
std::atomic<bool> g_caller{false};
std::atomic<int> g_fd{STDERR_FILENO};
// Held around every write to the descriptor, so two entries never interleave. ExitFatal also takes
// it, so the process does not end in the middle of another thread's entry.
std::mutex g_mu;

// Indexed by level. FormatLine clamps every level above 6 to the last word, so such an entry reads
// "trace".
constexpr const char* kLevelWords[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

bool Bare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string NowText() { return timetext::Short(std::chrono::system_clock::now()); }

// Writes all of text with as few writes as the kernel allows; reports a failure on stderr.
void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // On a failed write the rest of the entry is dropped. The notice goes to stderr only when the
    // log is not already stderr, so it is never written to the descriptor that just failed.
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = fmt::Sprintf("Failed to write to log, %v\n", errors::FromErrno(errno, "write"));
      if (fd != STDERR_FILENO) (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

uint32_t GetLevel() { return g_level.load(std::memory_order_relaxed); }
void SetLevel(uint32_t level) { g_level.store(level, std::memory_order_relaxed); }
void SetCallerReporting(bool on) { g_caller.store(on); }
void SetOutput(int fd) { g_fd.store(fd); }
int GetOutput() { return g_fd.load(); }

// Quotes the whole value as soon as one character is outside the bare set. An empty string has no
// such character and so stays empty and unquoted.
std::string QuoteValue(std::string_view s) {
  for (unsigned char c : s) {
    if (!Bare(c)) return fmt::Quote(s);
  }
  return std::string(s);
}

std::string FormatLine(std::string_view time, uint32_t level, std::string_view msg, bool caller,
                       std::string_view func, std::string_view file) {
  std::string line = "time=";
  line += QuoteValue(time);
  line += " level=";
  line += kLevelWords[level < 7 ? level : 6];
  if (!msg.empty()) {
    line += " msg=";
    line += QuoteValue(msg);
  }
  if (caller) {
    line += " func=";
    line += QuoteValue(func);
    line += " file=";
    line += QuoteValue(file);
  }
  line += '\n';
  return line;
}

namespace detail {

void Write(uint32_t level, const std::string& msg, const Location& loc) {
  const bool caller = g_caller.load();
  std::string file;
  // The location is turned into "file:line" only at caller level, so entries below it pay no
  // formatting cost.
  if (caller) file = std::string(loc.file) + ":" + std::to_string(loc.line);
  // The function and file reach FormatLine only at caller level. The line is formatted before the
  // lock, so the critical section holds just the write.
  std::string line = FormatLine(NowText(), level, msg, caller, caller ? loc.func : "", file);
  std::lock_guard<std::mutex> lock(g_mu);
  WriteAll(g_fd.load(), line);
}

void Raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mu);
  WriteAll(g_fd.load(), text);
}

void ExitFatal() {
  // Other threads may still run: end without unwinding or static destructors. Entries are
  // written straight to the descriptor; only stdio buffers need flushing.
  std::lock_guard<std::mutex> lock(g_mu);
  std::fflush(nullptr);
  ::_exit(1);
}

// Unlike ExitFatal this takes no lock and ends through abort, which raises SIGABRT.
void Abort() {
  std::fflush(nullptr);
  std::abort();
}

}  // namespace detail
}  // namespace varkoll::logger
