#include "mods/util_remote_terminal.h"

#include "mods/not_built.h"

namespace varkoll::mods {

void UtilRemoteTerminalModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
  registryAddr_ = params.GetString("registry-addr");
  registryKeyPath_ = params.GetString("registry-key");
}

module::RunResult UtilRemoteTerminalModule::Run() {
  if (mode_ != "util" || op_ != "remote-terminal") return {};
  return NotBuilt("the remote-terminal operation");
}

}  // namespace varkoll::mods
