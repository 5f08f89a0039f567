/*
 * Implements LogCapture by pointing the shared logger at a temporary file, then reading that file
 * back as text, as lines, or as the msg values of its key=value entries. Field finds one pair in a
 * line, and Unquote turns a quoted value back into plain text. Messages builds on Lines, which
 * builds on Text, so each call rereads the whole file.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <sstream>

#include "logger/logger.h"

namespace varkoll::testsupport {
namespace {

// Go's strconv.Unquote for the escapes the logger writes.
std::string Unquote(std::string_view s) {
  // A value that does not start with a quote is returned unchanged.
  if (s.size() < 2 || s.front() != '"') return std::string(s);
  std::string out;
  // The loop stops before the last character, taken to be the closing quote.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    // A backslash with nothing after it but the closing quote is kept literally.
    if (c != '\\' || i + 2 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x':
        // \x takes exactly two hex digits, and when too few remain the escape produces nothing.
        if (i + 2 < s.size()) {
          out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        }
        break;
      // Other escapes, such as \" and \\, yield the escaped character itself.
      default: out += e;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Field(const std::string& line, const std::string& key) {
  // The leading space makes the key match whole, so searching for "level" skips "xlevel="; only
  // the first match counts.
  size_t pos = line.find(" " + key + "=");
  if (pos == std::string::npos) return std::nullopt;
  // Skips the space, the key and "="; for " msg=hi" and key "msg" pos lands on 'h'.
  pos += key.size() + 2;
  if (pos < line.size() && line[pos] == '"') {
    size_t end = pos + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return Unquote(std::string_view(line).substr(pos, end + 1 - pos));
  }
  size_t end = line.find(' ', pos);
  // An unquoted value runs to the next space or the end of the line.
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

LogCapture::LogCapture(uint32_t level)
    : file_(std::tmpfile()), old_fd_(logger::GetOutput()), old_level_(logger::GetLevel()) {
  logger::SetOutput(fileno(file_));
  logger::SetLevel(level);
}

LogCapture::~LogCapture() {
  logger::SetOutput(old_fd_);
  logger::SetLevel(old_level_);
  // Caller reporting is turned off, not restored to its earlier setting.
  logger::SetCallerReporting(false);
  std::fclose(file_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  ::lseek(fileno(file_), 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fileno(file_), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::lseek(fileno(file_), 0, SEEK_END);
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::stringstream ss(Text());
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    // Lines with no level pair are skipped, and a missing msg counts as "".
    if (Field(l, "level") == level) out.push_back(Field(l, "msg").value_or(""));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& l : Lines()) out.push_back(Field(l, "msg").value_or(""));
  return out;
}

}  // namespace varkoll::testsupport
