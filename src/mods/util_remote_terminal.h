#pragma once

#include <string>

#include "module/module.h"

namespace varkoll::mods {

// Utility operation "remote-terminal": lends each local card to a remote card registry.
class UtilRemoteTerminalModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  std::string mode_;
  std::string op_;
  std::string registryAddr_;
  std::string registryKeyPath_;
};

}  // namespace varkoll::mods
