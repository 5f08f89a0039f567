#pragma once

#include <cstdio>

#include "module/module.h"

namespace varkoll::mods {

// Prints the build version and commit when the option version is given.
class VersionModule : public module::Module {
 public:
  VersionModule() = default;
  explicit VersionModule(std::FILE* out) : out_(out) {}
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  bool version_ = false;
  std::FILE* out_ = stdout;
};

}  // namespace varkoll::mods
