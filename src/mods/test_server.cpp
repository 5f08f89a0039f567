/*
 * Starts a mock receipt server when the mode parameter is "test-server". Init copies the
 * parameters into fields, so it must run before Run. Run checks both directories, the key
 * algorithm and the key set, then builds the mock key, storage, sender and statistics services and
 * hands them to a server that listens on listenAddress. Each check that fails goes to
 * logger::Fatalf instead of returning a result.
 */
#include "mods/test_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "logger/logger.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/keys.h"
#include "test_receipt_server/registry.h"
#include "test_receipt_server/server.h"

namespace varkoll::mods {
namespace {

namespace trs = test_receipt_server;

// Both limits go straight to NewServer: a 30-second idle timeout and a read limit of 16 * 1024 *
// 1024 = 16777216 bytes.
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr int32_t kLimitReadBytes = 16 * 1024 * 1024;

// A path that cannot be stat'ed (for example a missing one) and a path that is not a directory are
// both fatal, so Run only goes past these checks with two usable directories.
void CheckDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) logger::Fatalf("%v", errors::FromErrno(errno, "stat", path));
  if (!S_ISDIR(st.st_mode)) logger::Fatalf("%v is not a directory", path);
}

}  // namespace

void TestServerModule::Init(module::Params& params) {
  mode = params.GetString("mode");
  listenAddress = params.GetString("test-server-address");
  receiptsDir = params.GetString("test-server-receipts-dir");
  errorsDir = params.GetString("test-server-errors-dir");
  replyLocked = params.GetBool("test-server-reply-locked");
  replyError = params.GetBool("test-server-reply-error");
  rejectReceipt = params.GetBool("test-server-reject-receipt");
  keyAlg = params.GetInt("test-fiscal-drive-key-alg");
  keysFile = params.GetString("test-server-keys");
}

module::RunResult TestServerModule::Run() {
  // Any other mode gets a default RunResult with handled false, which leaves the invocation to
  // other modules.
  if (mode != "test-server") return {};
  CheckDirectory(receiptsDir);
  CheckDirectory(errorsDir);
  // keyAlg must be a key of the KeyAlgNames map; this is checked before any key file is read.
  if (!trs::KeyAlgNames().count(keyAlg)) logger::Fatalf("illegal key-alg value");
  trs::KeySet keys = trs::DefaultKeySet();
  // With no keys file the built-in set is kept and a warning is logged. Otherwise the loaded set
  // replaces it completely, and a load error is fatal.
  if (keysFile.empty()) {
    logger::Warnf("using the built-in test keys");
  } else {
    auto loaded = trs::LoadKeySet(keysFile);
    if (!loaded) logger::Fatalf("%v", loaded.error());
    keys = std::move(*loaded);
  }
  auto keySrv = std::make_shared<trs::MockKeyService>(keys);
  // The server key must verify: an error from VerifyKey and a false answer are both fatal.
  auto verified = keySrv->VerifyKey(trs::kServerKeyID);
  if (!verified) logger::Fatalf("%v", verified.error());
  if (!*verified) logger::Fatalf("server key is not verified");
  auto store = std::make_shared<trs::MockStorage>(keyAlg, keys.CardPublic, keys.P256CardPublic);
  auto sender = std::make_shared<trs::MockSender>();
  auto stats = std::make_shared<trs::MockStatService>(errorsDir);
  auto server = trs::NewServer(listenAddress, kIdleTimeout, kLimitReadBytes, store, keySrv, sender, receiptsDir,
                               stats, {}, replyLocked, replyError, rejectReceipt);
  if (!server) logger::Fatalf("%v", server.error());
  if (auto err = (*server)->ListenAndServe()) logger::Fatalf("%v", err);
  // This line is reached even when ListenAndServe returns without an error, so a stopped server
  // still ends in a fatal log entry.
  logger::Fatalf("test server stopped");
}

}  // namespace varkoll::mods
