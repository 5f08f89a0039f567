#pragma once

#include <string>
#include <string_view>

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

// The password of an access key is the last element of its path (trailing "/" removed); a
// value without "/" is the password as a whole. Only "/" separates elements.
std::string AccessKeyPassword(std::string_view keyPath);
// The path without its last element: what error texts may show of it.
std::string AccessKeyFolder(std::string_view keyPath);

}  // namespace varkoll::mods
