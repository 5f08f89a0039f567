#include "mods/test_server.h"

#include "mods/not_built.h"

namespace varkoll::mods {

void TestServerModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  address_ = params.GetString("test-server-address");
  receiptsDir_ = params.GetString("test-server-receipts-dir");
  errorsDir_ = params.GetString("test-server-errors-dir");
  replyLocked_ = params.GetBool("test-server-reply-locked");
  replyError_ = params.GetBool("test-server-reply-error");
  rejectReceipt_ = params.GetBool("test-server-reject-receipt");
  keyAlg_ = params.GetInt("test-fiscal-drive-key-alg");
}

module::RunResult TestServerModule::Run() {
  if (mode_ != "test-server") return {};
  return NotBuilt("the test-server mode");
}

}  // namespace varkoll::mods
