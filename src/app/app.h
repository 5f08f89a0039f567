// Package app: the entry point. It registers every parameter, reads the command line and the
// configuration file, builds the nine run modes and hands the invocation to them in order.
#pragma once

#include <memory>
#include <vector>

#include "module/module.h"
#include "module/params.h"

namespace varkoll::app {

// Registers the 58 parameters of the system, in their fixed order.
void RegisterParams(module::MixedSourceParams& params);

// The nine run modes in the order in which they are built, initialised and run.
std::vector<std::unique_ptr<module::Module>> NewModules();

// The whole program; returns the exit status (fatal entries end the process themselves).
int Main(int argc, char** argv);

}  // namespace varkoll::app
