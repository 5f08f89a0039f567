#pragma once

#include <cstdio>
#include <string>

#include "module/module.h"

namespace varkoll::mods {

// Utility operation "list": prints the factory id and reader of every fiscal drive present.
class UtilListModule : public module::Module {
 public:
  UtilListModule() = default;
  explicit UtilListModule(std::FILE* out) : out_(out) {}
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  std::string mode_;
  std::string op_;
  std::FILE* out_ = stdout;
};

}  // namespace varkoll::mods
