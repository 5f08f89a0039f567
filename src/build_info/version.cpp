/*
 * Gives the fixed build version text that Version returns.
 */
#include "build_info/build_info.h"

namespace varkoll::build_info {

const char* Version() { return "8.45"; }

}  // namespace varkoll::build_info
