#pragma once

#include <string>

#include "module/module.h"

namespace varkoll::mods {

// Utility operation "list": prints the factory id and reader of every fiscal drive present.
class UtilListModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  std::string mode_;
  std::string op_;
};

}  // namespace varkoll::mods
