#pragma once

#include <cstdint>
#include <string>

#include "module/module.h"

namespace varkoll::mods {

// Configures the shared logger from log-level and log on every invocation.
class LoggingModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  uint32_t logLevel_ = 0;
  std::string logTo_;
};

}  // namespace varkoll::mods
