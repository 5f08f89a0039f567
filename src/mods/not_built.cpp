/*
 * Builds the handled-and-exit result whose error names the missing subsystem.
 */
#include "mods/not_built.h"

namespace varkoll::mods {

module::RunResult NotBuilt(std::string_view what) {
  return {true, true, errors::Errorf("%s is not built yet in this version", what)};
}

}  // namespace varkoll::mods
