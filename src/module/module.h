// Package module: the contract of a run mode, the configuration view every mode reads, and
// the registry of typed parameters behind it (command line, INI file, defaults).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace varkoll::module {

// The read-only configuration view handed to every mode's Init.
class Params {
 public:
  virtual ~Params() = default;
  virtual bool GetBool(std::string_view name) = 0;
  virtual int32_t GetInt(std::string_view name) = 0;
  virtual std::string GetString(std::string_view name) = 0;
  // The command-line value split at ",", else the non-empty INI values of the keys
  // "<key>.<i>" for i in [from, to), in order.
  virtual std::vector<std::string> GetStrings(std::string_view name, int from, int to) = 0;
  virtual uint32_t GetUInt(std::string_view name) = 0;
  // Reads the command line, then the INI file named by the text parameter configName.
  virtual errors::Error Parse(std::string_view configName) = 0;
};

// What a mode's Run reports: whether the invocation was for it, whether the process ends
// afterwards, and a failure to log.
struct RunResult {
  bool handled = false;
  bool exit = false;
  errors::Error err;
};

// One run mode.
class Module {
 public:
  virtual ~Module() = default;
  // Reads the mode's parameters into its own fields; nothing else.
  virtual void Init(Params& params) = 0;
  virtual RunResult Run() = 0;
};

}  // namespace varkoll::module
