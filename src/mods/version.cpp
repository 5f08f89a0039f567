/*
 * When the boolean option version is set, Run writes the build version and commit to out_ (stdout
 * unless a stream was given) and reports handled with exit; otherwise it returns a default result
 * that claims nothing.
 */
#include "mods/version.h"

#include "build_info/build_info.h"
#include "fmt/fmt.h"

namespace varkoll::mods {

void VersionModule::Init(module::Params& params) { version_ = params.GetBool("version"); }

module::RunResult VersionModule::Run() {
  if (!version_) return {};
  std::string text = fmt::Sprintf("Version: %s\n", build_info::Version()) +
                     fmt::Sprintf("Commit: %s\n", build_info::Commit());
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  return {true, true, nullptr};
}

}  // namespace varkoll::mods
