#include "mods/util_tls.h"

#include "mods/not_built.h"

namespace varkoll::mods {

void UtilTlsRootModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
  tlsDir_ = params.GetString("tls-dir");
  cn_ = params.GetString("tls-cn");
  o_ = params.GetString("tls-o");
  years_ = params.GetInt("tls-years");
}

module::RunResult UtilTlsRootModule::Run() {
  if (mode_ != "util" || op_ != "tls-root") return {};
  return NotBuilt("the tls-root operation");
}

void UtilTlsServerModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
  tlsDir_ = params.GetString("tls-dir");
  cn_ = params.GetString("tls-cn");
  o_ = params.GetString("tls-o");
  years_ = params.GetInt("tls-years");
  sanDomain_ = params.GetString("tls-san-domain");
  sanIP_ = params.GetString("tls-san-ip");
}

module::RunResult UtilTlsServerModule::Run() {
  if (mode_ != "util" || op_ != "tls-server") return {};
  return NotBuilt("the tls-server operation");
}

void UtilTlsClientModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
  tlsDir_ = params.GetString("tls-dir");
  cn_ = params.GetString("tls-cn");
  o_ = params.GetString("tls-o");
  years_ = params.GetInt("tls-years");
  pfxPath_ = params.GetString("tls-client-pfx");
}

module::RunResult UtilTlsClientModule::Run() {
  if (mode_ != "util" || op_ != "tls-client") return {};
  return NotBuilt("the tls-client operation");
}

}  // namespace varkoll::mods
