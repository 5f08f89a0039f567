// Test support: captures what the shared logger writes, and reads its entries back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varkoll::testsupport {

// Sends the logger's output to a temporary file for the life of the object, at the given
// level; restores the level, the output and caller reporting afterwards.
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = 6);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;
  // The msg texts of the entries of one level word ("debug", "warning", ...), in order.
  std::vector<std::string> Messages(const std::string& level) const;
  // The msg texts of all entries, in order.
  std::vector<std::string> Messages() const;

 private:
  FILE* file_;
  int old_fd_;
  uint32_t old_level_;
};

// The value of key in one log line, unquoted; nullopt when the line has no such pair.
std::optional<std::string> Field(const std::string& line, const std::string& key);

}  // namespace varkoll::testsupport
