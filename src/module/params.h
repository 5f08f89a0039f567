// The registry of typed parameters: command-line options, INI keys and defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "module/ini.h"
#include "module/module.h"

namespace varkoll::module {

extern const errors::Error ErrParse;            // "parse error"
extern const errors::Error ErrValueOutOfRange;  // "value out of range"

// What a command-line option writes to.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual errors::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBoolFlag() const { return false; }
  bool set = false;
};

class stringValue final : public FlagValue {
 public:
  errors::Error Set(std::string_view text) override;
  std::string String() const override { return value; }
  const std::string& Get() const { return value; }
  std::string value;
};

class intValue final : public FlagValue {
 public:
  errors::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value); }
  int32_t Get() const { return value; }
  int32_t value = 0;
};

class uintValue final : public FlagValue {
 public:
  errors::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value); }
  uint32_t Get() const { return value; }
  uint32_t value = 0;
};

class boolValue final : public FlagValue {
 public:
  errors::Error Set(std::string_view text) override;
  std::string String() const override { return value ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool Get() const { return value; }
  bool value = false;
};

// Number texts of the command line and the INI file: decimal, "0x"/"0X" hexadecimal or
// leading-"0" octal; a sign only for signed values. Fail with ErrParse or ErrValueOutOfRange.
tl::expected<int32_t, errors::Error> ParseInt32(std::string_view text);
tl::expected<uint32_t, errors::Error> ParseUInt32(std::string_view text);
// The yes/no words of the command line.
tl::expected<bool, errors::Error> ParseBool(std::string_view text);
// The yes/no words of the INI file (also yes/no, y/n, on/off); nullopt for anything else.
std::optional<bool> ParseIniBool(std::string_view text);

// The command-line options: Go's flag rules with one or two leading minus signs.
class FlagSet {
 public:
  void Var(std::string name, FlagValue* value, std::string help);
  bool Has(std::string_view name) const { return flags_.count(std::string(name)) != 0; }

  // The outcome of reading the command line: nullopt when it was read, else the exit status
  // (2) after the error line and the usage listing were written to err.
  std::optional<int> Parse(std::string_view program, const std::vector<std::string>& args, std::string& err);
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    FlagValue* value;
    std::string help;
  };
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage listing wants
};

// One registered parameter. Only the pair of its type is used.
struct ConfigParam {
  bool OnlyFile = false;
  std::string Section;
  std::string Key;
  std::shared_ptr<stringValue> StringValue;
  std::string StringDefault;
  std::shared_ptr<intValue> IntValue;
  int32_t IntDefault = 0;
  std::shared_ptr<uintValue> UIntValue;
  uint32_t UIntDefault = 0;
  std::shared_ptr<boolValue> BoolValue;
  bool BoolDefault = false;
};

ConfigParam NewStringConfigParam(FlagSet& flags, const std::string& name, std::string def, const std::string& help,
                                 std::string section, std::string key, bool onlyFile);
ConfigParam NewIntConfigParam(FlagSet& flags, const std::string& name, int32_t def, const std::string& help,
                              std::string section, std::string key, bool onlyFile);
ConfigParam NewUIntConfigParam(FlagSet& flags, const std::string& name, uint32_t def, const std::string& help,
                               std::string section, std::string key, bool onlyFile);
ConfigParam NewBoolConfigParam(FlagSet& flags, const std::string& name, bool def, const std::string& help,
                               std::string section, std::string key, bool onlyFile);

// The parameter registry behind Params: command line over non-empty readable INI value over
// default.
class MixedSourceParams final : public Params {
 public:
  // program is argv[0] as given (the usage listing shows it); args are the arguments after it.
  MixedSourceParams(std::string program, std::vector<std::string> args);

  void AddString(const std::string& name, std::string def, const std::string& help, std::string section,
                 std::string key);
  void AddInt(const std::string& name, int32_t def, const std::string& help, std::string section, std::string key);
  void AddUInt(const std::string& name, uint32_t def, const std::string& help, std::string section,
               std::string key);
  void AddBool(const std::string& name, bool def, const std::string& help, std::string section, std::string key);
  void AddStringIni(const std::string& name, std::string def, const std::string& help, std::string section,
                    std::string key);
  void AddIntIni(const std::string& name, int32_t def, const std::string& help, std::string section,
                 std::string key);
  void AddUIntIni(const std::string& name, uint32_t def, const std::string& help, std::string section,
                  std::string key);
  void AddBoolIni(const std::string& name, bool def, const std::string& help, std::string section,
                  std::string key);
  void AddStringArg(const std::string& name, std::string def, const std::string& help);
  void AddIntArg(const std::string& name, int32_t def, const std::string& help);
  void AddUIntArg(const std::string& name, uint32_t def, const std::string& help);
  void AddBoolArg(const std::string& name, bool def, const std::string& help);

  bool GetBool(std::string_view name) override;
  int32_t GetInt(std::string_view name) override;
  std::string GetString(std::string_view name) override;
  std::vector<std::string> GetStrings(std::string_view name, int from, int to) override;
  uint32_t GetUInt(std::string_view name) override;

  // Reads the command line (a command-line error or -h writes to standard error and ends
  // the process with status 2), then the INI file.
  errors::Error Parse(std::string_view configName) override;

  // The two steps of Parse, for callers that handle the command-line outcome themselves.
  std::optional<int> ParseCommandLine(std::string& err);
  errors::Error LoadConfig(std::string_view configName);

  std::string Usage() const { return flags_.Usage(program_); }

 private:
  const ConfigParam& Lookup(const std::map<std::string, ConfigParam, std::less<>>& m, std::string_view name,
                            const char* mapName) const;
  std::optional<std::string> IniValue(const ConfigParam& p) const;

  std::string program_;
  std::vector<std::string> args_;
  FlagSet flags_;
  std::map<std::string, ConfigParam, std::less<>> strings_;
  std::map<std::string, ConfigParam, std::less<>> ints_;
  std::map<std::string, ConfigParam, std::less<>> uints_;
  std::map<std::string, ConfigParam, std::less<>> bools_;
  std::optional<IniFile> cfg_;
};

}  // namespace varkoll::module
