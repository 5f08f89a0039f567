// The drive methods in-process over the rig: the real Api and dispatcher, the emulated drive
// behind the rig's pcscd, and calls as JSON-RPC request bodies.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/methods.h"
#include "rig/rig.h"
#include "terminal/terminal.h"

namespace varkoll::apitest {

// The factory id of rig::kCPLC: its first 18 bytes.
inline constexpr char kRigFactoryID[] = "479050324790503200001122334455667788";

class DriveMethodsRig : public rig::DriveRig {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    rig::DriveRig::SetUp();
    if (IsSkipped()) return;
    terminal::ForgetAppletIDs();
    api::ApiSettings s;
    s.appVersion = "t";
    s.factoryID = *codec::NewFactoryID2(kRigFactoryID);
    api_ = std::move(*api::NewApi(std::move(s)));
    api::RegisterMethods(d_, *api_);
  }
  // One call; the whole response object.
  Json Call(const std::string& method, const Json& params) {
    Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
    auto r = d_.Handle({"127.0.0.1:1"}, req.dump());
    return Json::parse(r.body);
  }
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> k;
    for (auto& [key, v] : j.items()) k.push_back(key);
    return k;
  }
  // A fiscal drive in slot 0 with the emulator's extra options and applet version.
  rig::Emulator& Drive(std::vector<std::string> extra = {}, std::string version = "") {
    extra.insert(extra.begin(), "--fiscal-applet");
    return Insert(0, {.version = version, .extra_args = extra});
  }

  std::unique_ptr<api::Api> api_;
  api::Dispatcher d_;
};

}  // namespace varkoll::apitest
