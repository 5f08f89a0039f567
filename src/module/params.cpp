/*
 * Parses command-line options and merges them with INI values and defaults. Each parameter is a
 * ConfigParam built by a New*ConfigParam function. It owns a typed FlagValue through a shared_ptr
 * and, unless the parameter is INI-only, registers the raw pointer with the FlagSet.
 * MixedSourceParams keeps one map of ConfigParams per type. Parse runs FlagSet::Parse, which calls
 * each matched value's Set, and then loads the INI file. The Get methods take a value set on the
 * command line first, then a usable INI value, then the default. Parameters must be added before
 * Parse, since unregistered options are refused.
 */
#include "module/params.h"

#include <cstdio>
#include <cstdlib>

#include "errors/result.h"
#include "fmt/fmt.h"
#include "logger/logger.h"

namespace varkoll::module {

// The shared error values that the number and bool parsers below return.
const errors::Error ErrParse = errors::New("parse error");
const errors::Error ErrValueOutOfRange = errors::New("value out of range");

namespace {

// Reads the magnitude of a number text without sign; 0 prefix means octal, 0x hexadecimal.
// Digits are read left to right: a value past limit is out of range at once, before any later
// character is looked at; a character that is no digit of the base before that is a parse
// error.
tl::expected<uint64_t, errors::Error> ParseMagnitude(std::string_view s, uint64_t limit) {
  // Base detection: "0x1F" is hexadecimal and "017" is octal. A lone "0" stays decimal because
  // prefixes need at least two characters.
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // An empty text, or "0x" with no digits after it, is a parse error.
  if (s.empty()) return tl::unexpected(ErrParse);
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return tl::unexpected(ErrParse);
    }
    // Each digit must be below the base: "08" is octal and '8' is refused, and "1a" is refused in
    // decimal.
    if (d >= base) return tl::unexpected(ErrParse);
    v = v * base + d;  // limit is at most 32 bits wide, so this cannot wrap
    // Example: with limit 4294967295, the text "4294967296" reaches v = 4294967296 at its tenth
    // digit and is out of range.
    if (v > limit) return tl::unexpected(ErrValueOutOfRange);
  }
  return v;
}

}  // namespace

// At most one sign is taken: "+-5" leaves "-5", and '-' is not a digit, so it is a parse error.
tl::expected<int32_t, errors::Error> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // As for unsigned numbers the digits stop at 32 bits; the sign's range is checked after.
  VK_TRY_ASSIGN(auto mag, ParseMagnitude(text, UINT32_MAX));
  // A negative value may be one larger in magnitude: "-2147483648" is accepted, while "2147483648"
  // is out of range.
  const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
  if (mag > limit) return tl::unexpected(ErrValueOutOfRange);
  // The negation is done in 64 bits, so the magnitude 2147483648 does not overflow before the cast
  // gives INT32_MIN.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(mag)) : static_cast<int32_t>(mag);
}

// No sign is accepted: "+5" and "-5" are parse errors because the sign is not a digit.
tl::expected<uint32_t, errors::Error> ParseUInt32(std::string_view text) {
  VK_TRY_ASSIGN(auto mag, ParseMagnitude(text, UINT32_MAX));
  return static_cast<uint32_t>(mag);
}

// Only these exact words are accepted on the command line; "yes" or "TRUE " (with a trailing
// blank) are parse errors.
tl::expected<bool, errors::Error> ParseBool(std::string_view text) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == w) return true;
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == w) return false;
  }
  return tl::unexpected(ErrParse);
}

// INI values accept a wider set (yes/no, y/n, on/off). Unknown text gives nullopt instead of an
// error, and GetBool then uses the default.
std::optional<bool> ParseIniBool(std::string_view text) {
  for (const char* w : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    if (text == w) return true;
  }
  for (const char* w : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    if (text == w) return false;
  }
  return std::nullopt;
}

// Any text, even an empty one, is stored and marks the value set, so "-name=" overrides both the
// INI value and the default with "".
errors::Error stringValue::Set(std::string_view text) {
  value = std::string(text);
  set = true;
  return nullptr;
}

errors::Error intValue::Set(std::string_view text) {
  set = true;
  VK_TRY_ASSIGN(auto v, ParseInt32(text));
  value = v;
  return nullptr;
}

errors::Error uintValue::Set(std::string_view text) {
  set = true;
  VK_TRY_ASSIGN(auto v, ParseUInt32(text));
  value = v;
  return nullptr;
}

errors::Error boolValue::Set(std::string_view text) {
  set = true;
  VK_TRY_ASSIGN(auto v, ParseBool(text));
  value = v;
  return nullptr;
}

// Registering a name again replaces the earlier flag. Only the pointer is stored, so the value
// must outlive the FlagSet; the ConfigParam's shared_ptr keeps it alive.
void FlagSet::Var(std::string name, FlagValue* value, std::string help) {
  flags_[std::move(name)] = Flag{value, std::move(help)};
}

// Each flag in flags_ gets a line "-name", with " value" appended unless it is a bool flag, and
// its help text on the next line.
std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::Sprintf("Usage of %s:\n", program);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.value->IsBoolFlag()) out += " value";
    out += "\n    \t" + flag.help + "\n";
  }
  return out;
}

// Returns nullopt to go on, either when all arguments are used or at the first non-option or "--".
// Otherwise it returns status 2 with text appended to err. Arguments after the stop are not
// examined.
std::optional<int> FlagSet::Parse(std::string_view program, const std::vector<std::string>& args,
                                  std::string& err) {
  auto fail = [&](const std::string& line) {
    err += line + "\n" + Usage(program);
    return std::optional<int>(2);
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not an option; a lone "-" also stops it.
    if (s.size() < 2 || s[0] != '-') return std::nullopt;  // not an option, or a lone "-"
    size_t minuses = 1;
    if (s[1] == '-') {
      ++minuses;
      if (s.size() == 2) return std::nullopt;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    // Forms such as "---x" and "-=x" are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::Sprintf("bad flag syntax: %s", s));
    ++i;
    bool hasValue = false;
    std::string value;
    // "--mode=util" gives name "mode" and value "util"; "-a=b=c" gives value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" are handled only when no flag of that name is registered: usage is printed
      // and status 2 is returned.
      if (name == "help" || name == "h") {
        err += Usage(program);
        return 2;
      }
      return fail(fmt::Sprintf("flag provided but not defined: -%s", name));
    }
    FlagValue* v = it->second.value;
    // A bool flag never takes the next argument: "-v" sets true and "-v=false" parses "false", but
    // in "-v false" the word "false" ends the options.
    if (v->IsBoolFlag()) {
      if (hasValue) {
        if (errors::Error e = v->Set(value)) {
          return fail(fmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        }
      } else {
        // The result is not checked; "true" is in ParseBool's list of accepted words.
        v->Set("true");
      }
      continue;
    }
    // A non-bool flag without "=" takes the next argument even if it starts with "-": "-mode -x"
    // sets mode to "-x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::Sprintf("flag needs an argument: -%s", name));
    if (errors::Error e = v->Set(value)) {
      return fail(fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, e));
    }
  }
  return std::nullopt;
}

namespace {

ConfigParam Base(std::string section, std::string key, bool onlyFile) {
  ConfigParam p;
  p.OnlyFile = onlyFile;
  p.Section = std::move(section);
  p.Key = std::move(key);
  return p;
}

}  // namespace

// An INI-only parameter is not registered as a flag, so on the command line it is "not defined".
// Its set mark stays false, so GetString reads the INI file or the default.
ConfigParam NewStringConfigParam(FlagSet& flags, const std::string& name, std::string def, const std::string& help,
                                 std::string section, std::string key, bool onlyFile) {
  ConfigParam p = Base(std::move(section), std::move(key), onlyFile);
  p.StringValue = std::make_shared<stringValue>();
  p.StringDefault = std::move(def);
  if (!onlyFile) flags.Var(name, p.StringValue.get(), help);
  return p;
}

ConfigParam NewIntConfigParam(FlagSet& flags, const std::string& name, int32_t def, const std::string& help,
                              std::string section, std::string key, bool onlyFile) {
  ConfigParam p = Base(std::move(section), std::move(key), onlyFile);
  p.IntValue = std::make_shared<intValue>();
  p.IntDefault = def;
  if (!onlyFile) flags.Var(name, p.IntValue.get(), help);
  return p;
}

ConfigParam NewUIntConfigParam(FlagSet& flags, const std::string& name, uint32_t def, const std::string& help,
                               std::string section, std::string key, bool onlyFile) {
  ConfigParam p = Base(std::move(section), std::move(key), onlyFile);
  p.UIntValue = std::make_shared<uintValue>();
  p.UIntDefault = def;
  if (!onlyFile) flags.Var(name, p.UIntValue.get(), help);
  return p;
}

ConfigParam NewBoolConfigParam(FlagSet& flags, const std::string& name, bool def, const std::string& help,
                               std::string section, std::string key, bool onlyFile) {
  ConfigParam p = Base(std::move(section), std::move(key), onlyFile);
  p.BoolValue = std::make_shared<boolValue>();
  p.BoolDefault = def;
  if (!onlyFile) flags.Var(name, p.BoolValue.get(), help);
  return p;
}

MixedSourceParams::MixedSourceParams(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

// Each Add call replaces any parameter of that name in the per-type map. The *Ini variants
// register no flag, and the *Arg variants have an empty section, so IniValue skips them.
void MixedSourceParams::AddString(const std::string& name, std::string def, const std::string& help,
                                  std::string section, std::string key) {
  strings_[name] = NewStringConfigParam(flags_, name, std::move(def), help, std::move(section), std::move(key), false);
}
void MixedSourceParams::AddInt(const std::string& name, int32_t def, const std::string& help, std::string section,
                               std::string key) {
  ints_[name] = NewIntConfigParam(flags_, name, def, help, std::move(section), std::move(key), false);
}
void MixedSourceParams::AddUInt(const std::string& name, uint32_t def, const std::string& help,
                                std::string section, std::string key) {
  uints_[name] = NewUIntConfigParam(flags_, name, def, help, std::move(section), std::move(key), false);
}
void MixedSourceParams::AddBool(const std::string& name, bool def, const std::string& help, std::string section,
                                std::string key) {
  bools_[name] = NewBoolConfigParam(flags_, name, def, help, std::move(section), std::move(key), false);
}
void MixedSourceParams::AddStringIni(const std::string& name, std::string def, const std::string& help,
                                     std::string section, std::string key) {
  strings_[name] = NewStringConfigParam(flags_, name, std::move(def), help, std::move(section), std::move(key), true);
}
void MixedSourceParams::AddIntIni(const std::string& name, int32_t def, const std::string& help,
                                  std::string section, std::string key) {
  ints_[name] = NewIntConfigParam(flags_, name, def, help, std::move(section), std::move(key), true);
}
void MixedSourceParams::AddUIntIni(const std::string& name, uint32_t def, const std::string& help,
                                   std::string section, std::string key) {
  uints_[name] = NewUIntConfigParam(flags_, name, def, help, std::move(section), std::move(key), true);
}
void MixedSourceParams::AddBoolIni(const std::string& name, bool def, const std::string& help,
                                   std::string section, std::string key) {
  bools_[name] = NewBoolConfigParam(flags_, name, def, help, std::move(section), std::move(key), true);
}
void MixedSourceParams::AddStringArg(const std::string& name, std::string def, const std::string& help) {
  strings_[name] = NewStringConfigParam(flags_, name, std::move(def), help, "", "", false);
}
void MixedSourceParams::AddIntArg(const std::string& name, int32_t def, const std::string& help) {
  ints_[name] = NewIntConfigParam(flags_, name, def, help, "", "", false);
}
void MixedSourceParams::AddUIntArg(const std::string& name, uint32_t def, const std::string& help) {
  uints_[name] = NewUIntConfigParam(flags_, name, def, help, "", "", false);
}
void MixedSourceParams::AddBoolArg(const std::string& name, bool def, const std::string& help) {
  bools_[name] = NewBoolConfigParam(flags_, name, def, help, "", "", false);
}

// An unknown name is reported through logger::Panicf; mapName names the map in the message.
const ConfigParam& MixedSourceParams::Lookup(const std::map<std::string, ConfigParam, std::less<>>& m,
                                             std::string_view name, const char* mapName) const {
  auto it = m.find(name);
  if (it == m.end()) logger::Panicf("%s[%v] is nil", mapName, name);
  return it->second;
}

// Returns nullopt when no file is loaded or the parameter has no section. Otherwise it returns the
// value, or "" when the key is missing, so a missing key and an empty value look the same.
std::optional<std::string> MixedSourceParams::IniValue(const ConfigParam& p) const {
  if (!cfg_ || p.Section.empty()) return std::nullopt;
  logger::Tracef("ini set [%v] %v", p.Section, p.Key);
  return cfg_->Get(p.Section, p.Key).value_or("");
}

std::string MixedSourceParams::GetString(std::string_view name) {
  const ConfigParam& p = Lookup(strings_, name, "strings");
  if (p.StringValue->set) {
    logger::Tracef("arg set %v", name);
    return p.StringValue->Get();
  }
  // An empty INI value falls through to the default, so "addr =" gives the default.
  if (auto v = IniValue(p); v && !v->empty()) return *v;
  return p.StringDefault;
}

int32_t MixedSourceParams::GetInt(std::string_view name) {
  const ConfigParam& p = Lookup(ints_, name, "ints");
  if (p.IntValue->set) {
    logger::Tracef("arg set %v", name);
    return p.IntValue->Get();
  }
  // INI text that does not parse, such as "" or "abc", quietly gives the default; no error is
  // raised.
  if (auto v = IniValue(p)) {
    if (auto n = ParseInt32(*v)) return *n;
  }
  return p.IntDefault;
}

uint32_t MixedSourceParams::GetUInt(std::string_view name) {
  const ConfigParam& p = Lookup(uints_, name, "uints");
  if (p.UIntValue->set) {
    logger::Tracef("arg set %v", name);
    return p.UIntValue->Get();
  }
  if (auto v = IniValue(p)) {
    if (auto n = ParseUInt32(*v)) return *n;
  }
  return p.UIntDefault;
}

bool MixedSourceParams::GetBool(std::string_view name) {
  const ConfigParam& p = Lookup(bools_, name, "bools");
  if (p.BoolValue->set) {
    logger::Tracef("arg set %v", name);
    return p.BoolValue->Get();
  }
  if (auto v = IniValue(p)) {
    // INI bools use the wider word set of ParseIniBool, unlike the command line.
    if (auto b = ParseIniBool(*v)) return *b;
  }
  return p.BoolDefault;
}

std::vector<std::string> MixedSourceParams::GetStrings(std::string_view name, int from, int to) {
  const ConfigParam& p = Lookup(strings_, name, "strings");
  std::vector<std::string> out;
  if (p.StringValue->set) {
    logger::Tracef("arg set %v", name);
    // The command-line value is split at every ",": "a,,b" gives {"a", "", "b"} and "" gives {""}.
    // Empty elements are kept here, while the INI path below skips them.
    std::string_view s = p.StringValue->Get();
    while (true) {
      size_t comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return out;
  }
  // Example: Key "server" with from 0 and to 3 looks up "server.0", "server.1" and "server.2",
  // skipping missing and empty values.
  if (!cfg_ || p.Section.empty()) return out;
  for (int i = from; i < to; ++i) {
    std::string key = p.Key + "." + std::to_string(i);
    auto v = cfg_->Get(p.Section, key);
    if (!v || v->empty()) continue;
    logger::Tracef("ini set [%v] %v", p.Section, key);
    out.push_back(*v);
  }
  return out;
}

std::optional<int> MixedSourceParams::ParseCommandLine(std::string& err) {
  return flags_.Parse(program_, args_, err);
}

errors::Error MixedSourceParams::LoadConfig(std::string_view configName) {
  const ConfigParam& p = Lookup(strings_, configName, "strings");
  // The path comes from the command line or the default only. An empty path loads no file, so cfg_
  // stays empty and every Get falls back to the command line or defaults.
  const std::string path = p.StringValue->set ? p.StringValue->Get() : p.StringDefault;
  if (path.empty()) return nullptr;
  auto ini = IniFile::Load(path);
  if (!ini) return errors::Wrapf(ini.error(), "failed to load config file %v", path);
  // cfg_ is replaced only after a successful load.
  cfg_ = std::move(*ini);
  return nullptr;
}

errors::Error MixedSourceParams::Parse(std::string_view configName) {
  std::string err;
  // The command line must be parsed first, because LoadConfig reads the config path from it. Any
  // status (help or error) prints err to stderr and exits with that status.
  if (auto status = ParseCommandLine(err)) {
    std::fputs(err.c_str(), stderr);
    std::fflush(stderr);
    std::exit(*status);
  }
  return LoadConfig(configName);
}

}  // namespace varkoll::module
