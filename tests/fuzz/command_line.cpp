// The command line: arguments separated by zero bytes, read against one option of each kind;
// the outcome is read or refused with status 2, nothing else.
#include "fuzz.h"
#include "module/params.h"

using namespace varkoll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(cur));
  module::MixedSourceParams p("varkoll", args);
  p.AddBoolArg("no-tls", false, "Disable TLS");
  p.AddStringArg("log", "varkoll.log", "Log file");
  p.AddUIntArg("log-level", 6, "Log level");
  p.AddIntArg("tls-years", 0, "Years");
  p.AddStringArg("mode", "util", "Mode");
  std::string err;
  auto status = p.ParseCommandLine(err);
  VK_FUZZ_CHECK(!status.has_value() || *status == 0 || *status == 2);
  if (!status) {
    (void)p.GetUInt("log-level");
    (void)p.GetInt("tls-years");
    (void)p.GetString("mode");
    (void)p.GetBool("no-tls");
  }
  return 0;
}
