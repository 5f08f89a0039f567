#pragma once

#include <cstdint>
#include <string>

#include "module/module.h"

namespace varkoll::mods {

// The test receipt server: plays the receiving side of a fiscal server.
class TestServerModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  module::RunResult Run() override;

 private:
  std::string mode_;
  std::string address_;
  std::string receiptsDir_;
  std::string errorsDir_;
  bool replyLocked_ = false;
  bool replyError_ = false;
  bool rejectReceipt_ = false;
  int32_t keyAlg_ = 0;
};

}  // namespace varkoll::mods
