#include "mods/util_tls.h"

#include "mods/not_built.h"

namespace varkoll::mods {

void TlsCertSettings::Read(module::Params& params) {
  mode = params.GetString("mode");
  op = params.GetString("op");
  tlsDir = params.GetString("tls-dir");
  cn = params.GetString("tls-cn");
  o = params.GetString("tls-o");
  years = params.GetInt("tls-years");
}

void UtilTlsRootModule::Init(module::Params& params) {
  s_.Read(params);
}

module::RunResult UtilTlsRootModule::Run() {
  if (!s_.Claims("tls-root")) return {};
  return NotBuilt("the tls-root operation");
}

void UtilTlsServerModule::Init(module::Params& params) {
  s_.Read(params);
  sanDomain_ = params.GetString("tls-san-domain");
  sanIP_ = params.GetString("tls-san-ip");
}

module::RunResult UtilTlsServerModule::Run() {
  if (!s_.Claims("tls-server")) return {};
  return NotBuilt("the tls-server operation");
}

void UtilTlsClientModule::Init(module::Params& params) {
  s_.Read(params);
  pfxPath_ = params.GetString("tls-client-pfx");
}

module::RunResult UtilTlsClientModule::Run() {
  if (!s_.Claims("tls-client")) return {};
  return NotBuilt("the tls-client operation");
}

}  // namespace varkoll::mods
