#pragma once

#include <string_view>

#include "errors/errors.h"
#include "module/module.h"

namespace varkoll::mods {

// The answer of a mode that is claimed but whose subsystem is not built yet: handled, exit,
// and an error that says so plainly.
module::RunResult NotBuilt(std::string_view what);

}  // namespace varkoll::mods
