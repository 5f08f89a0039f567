#pragma once

#include <cstdint>
#include <string>

#include "module/module.h"

namespace varkoll::mods {

// The test receipt server: plays the receiving side of a fiscal server.
class TestServerModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  // Serves until the process ends; every start-up failure ends the process through a fatal
  // log entry.
  module::RunResult Run() override;

 private:
  std::string mode;
  std::string listenAddress;
  std::string receiptsDir;
  std::string errorsDir;
  bool replyLocked = false;
  bool replyError = false;
  bool rejectReceipt = false;
  int32_t keyAlg = 0;
  std::string keysFile;
};

}  // namespace varkoll::mods
