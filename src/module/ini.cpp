/*
 * Parses INI text into a map of sections, each a map from key to value. Load reads the whole file
 * into memory and passes it to ParseText, which walks it line by line; Get looks values up
 * afterwards. Both maps use std::less<>, so Get can search with string_view keys without building
 * strings.
 */
#include "module/ini.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace varkoll::module {
namespace {

// Only spaces and tabs are trimmed; a CR has already been cut from the line end by the caller.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

tl::expected<IniFile, errors::Error> IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // If errno is 0 after a failed open, ENOENT is reported, so the error still carries a code.
  if (!in) return tl::unexpected(errors::FromErrno(errno ? errno : ENOENT, "open", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(errors::FromErrno(errno ? errno : EIO, "read", path));
  return ParseText(buf.str());
}

tl::expected<IniFile, errors::Error> IniFile::ParseText(std::string_view text) {
  IniFile ini;
  // The UTF-8 byte-order mark is skipped only at the very start of the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  // The "" section is created even when empty, so Get("", key) finds the section and only the key
  // can be missing.
  ini.sections_[section];
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without "\n" is still parsed, and a final "\n" does not add an empty line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // The CR is cut before trimming, so CRLF lines parse the same as LF lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A "[" line must end in "]". Its name is trimmed, so "[ main ]" gives "main" and "[]" gives
      // the "" section. A repeated section name adds to the existing section.
      if (line.back() != ']') {
        return tl::unexpected(errors::Errorf("unclosed section name at line %d: %s", lineNo, line));
      }
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      ini.sections_[section];
      continue;
    }
    // The line is split at the first "=", so "a = b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return tl::unexpected(errors::Errorf("key-value delimiter not found at line %d: %s", lineNo, line));
    }
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return tl::unexpected(errors::Errorf("empty key name at line %d: %s", lineNo, line));
    // Assigning overwrites, so the last of duplicate keys in a section wins.
    ini.sections_[section][std::string(key)] = std::string(Trim(line.substr(eq + 1)));
  }
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

}  // namespace varkoll::module
