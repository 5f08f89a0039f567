// The JSON-RPC service: one request body in, one answer out, over every method of the Api
// with a store in a scratch directory and no card reader. Whatever the body, the answer is a
// well-formed JSON-RPC 2.0 response (or nothing, for a notification) and nothing crashes.
#include <memory>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "api/methods.h"
#include "fake_pcsc.h"
#include "fuzz.h"
#include "sqlite_alloc.h"
#include "quiet.h"
#include "smartcard/pcsc.h"
#include "storage/storage.h"

using namespace varkoll;
using Json = nlohmann::json;

namespace {

struct Service {
  std::unique_ptr<api::Api> api;
  api::Dispatcher dispatcher;
};

Service& TheService() {
  static Service* s = [] {
    fuzz::UseLibcAllocatorForSQLite();
    fuzz::QuietLog();
    smartcard::SetLibrary(std::make_shared<fuzz::NoReaders>());
    auto db = storage::NewKeyValueStorage(fuzz::ScratchDir() + "/jsonrpc.db");
    if (!db) std::abort();
    api::ApiSettings settings;
    settings.appVersion = "fuzz";
    settings.db = *db;
    settings.enableRegisterReceipt3Step = true;
    auto a = api::NewApi(std::move(settings));
    if (!a) std::abort();
    auto* svc = new Service{std::move(*a), {}};
    api::RegisterMethods(svc->dispatcher, *svc->api);
    return svc;
  }();
  return *s;
}

// The shape every answer has: version, the request's id, and either a result or an error
// record with an integer code and a text.
void CheckAnswer(const std::string& body) {
  const Json answer = Json::parse(body, nullptr, false);
  VK_FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
  VK_FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0");
  VK_FUZZ_CHECK(answer.contains("id"));
  VK_FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
  if (answer.contains("error")) {
    const Json& e = answer["error"];
    VK_FUZZ_CHECK(e.is_object() && e.contains("code") && e["code"].is_number_integer());
    VK_FUZZ_CHECK(e.contains("message") && e["message"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& svc = TheService();
  const std::string body = fuzz::Text(data, size);
  const api::Dispatcher::Response r = svc.dispatcher.Handle({"127.0.0.1:1"}, body);
  if (r.body.empty()) {
    // Only a notification (a request without an id, or with a null one) gets no answer.
    const Json req = Json::parse(body, nullptr, false);
    VK_FUZZ_CHECK(!req.is_discarded() && req.is_object() && (!req.contains("id") || req["id"].is_null()));
    return 0;
  }
  VK_FUZZ_CHECK(r.body.back() == '\n');
  CheckAnswer(r.body);
  return 0;
}
