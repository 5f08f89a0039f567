/*
 * Builds and runs the program. It registers the parameters, reads the command line and config
 * file, and loads the national algorithms into OpenSSL. It then initialises every module before
 * running any, and runs them in turn until one handles the call and asks to exit.
 */
#include "app/app.h"

#include "logger/logger.h"
#include "mods/api.h"
#include "mods/logging.h"
#include "mods/test_server.h"
#include "mods/util_list.h"
#include "mods/util_remote_terminal.h"
#include "mods/util_tls.h"
#include "mods/version.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::app {

std::vector<std::unique_ptr<module::Module>> NewModules() {
  std::vector<std::unique_ptr<module::Module>> m;
  m.push_back(std::make_unique<mods::VersionModule>());
  m.push_back(std::make_unique<mods::LoggingModule>());
  m.push_back(std::make_unique<mods::TestServerModule>());
  m.push_back(std::make_unique<mods::UtilListModule>());
  m.push_back(std::make_unique<mods::UtilRemoteTerminalModule>());
  m.push_back(std::make_unique<mods::UtilTlsRootModule>());
  m.push_back(std::make_unique<mods::UtilTlsServerModule>());
  m.push_back(std::make_unique<mods::UtilTlsClientModule>());
  m.push_back(std::make_unique<mods::APIModule>());
  return m;
}

int Main(int argc, char** argv) {
  // argv[0] is the program name and is kept apart; with argc 0 a fixed name is used and there are
  // no arguments.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  module::MixedSourceParams params(argc > 0 ? argv[0] : "varkoll", std::move(args));
  RegisterParams(params);
  if (errors::Error err = params.Parse("config")) {
    logger::Fatal("failed to load config file: ", err);
  }
  // Certificates with the national key or signature, in every mode and in cpp-httplib's
  // TLS, which uses OpenSSL's default context.
  if (errors::Error err = uzdst_provider::LoadDefault()) {
    logger::Fatal("failed to load the national algorithms into OpenSSL: ", err);
  }
  auto modules = NewModules();
  for (auto& m : modules) m->Init(params);
  for (auto& m : modules) {
    module::RunResult r = m->Run();
    // A module that does not handle the invocation is passed over. An error is only logged, and
    // the exit status stays 0.
    if (!r.handled) continue;
    if (r.err) logger::Error(r.err);
    if (r.exit) return 0;
  }
  return 0;
}

}  // namespace varkoll::app
