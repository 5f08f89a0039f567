#include "mods/util_list.h"

#include "mods/not_built.h"

namespace varkoll::mods {

void UtilListModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
}

module::RunResult UtilListModule::Run() {
  if (mode_ != "util" || op_ != "list") return {};
  return NotBuilt("the list operation");
}

}  // namespace varkoll::mods
