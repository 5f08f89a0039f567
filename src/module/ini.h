// The INI file as the system reads it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "errors/errors.h"

namespace varkoll::module {

// Sections in square brackets, "key = value" entries with blanks around them ignored,
// comment lines starting with ";" or "#", no inline comments. Names are case-sensitive and
// keys may hold full stops. A UTF-8 byte-order mark and CRLF line ends are accepted; the
// last of duplicate keys wins. Entries before the first section belong to the section "".
class IniFile {
 public:
  static tl::expected<IniFile, errors::Error> Load(const std::string& path);
  static tl::expected<IniFile, errors::Error> ParseText(std::string_view text);

  // The key's value, or nullopt when the section or key is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace varkoll::module
