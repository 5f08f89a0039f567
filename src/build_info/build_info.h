// Package build_info: the two texts fixed when the executable is built.
#pragma once

namespace varkoll::build_info {

// The build version, "8.45".
const char* Version();
// The first 8 hexadecimal digits of the git commit the binary was built from, or
// "00000000" outside a git checkout.
const char* Commit();

}  // namespace varkoll::build_info
