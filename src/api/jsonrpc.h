// The JSON-RPC 2.0 envelope: one request object in, one response object out, and the table
// of methods by "<service>.<method>" name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/rpc_error.h"
#include "errors/errors.h"

namespace varkoll::api {

// What a method may know of the HTTP request that carried it.
struct CallContext {
  std::string remoteAddr;  // "ip:port"
};

// The outcome of one method call.
struct CallResult {
  bool called = false;  // the arguments were read and the method ran
  Json result;          // the reply record, on success
  errors::Error err;    // the failure; RPC error records are answered as they are
};

// params is the argument object ({} when the request had none).
using Method = std::function<CallResult(const CallContext&, const Json& params)>;

// Request objects nest at most this deep; a deeper one is refused before its tree is built.
inline constexpr int kMaxJSONDepth = 64;

class Dispatcher {
 public:
  void Add(const std::string& service, const std::string& method, Method fn);

  struct Response {
    std::string body;     // empty for a notification
    bool called = false;  // a method ran: the answer carries "x-content-type-options"
  };
  // Handles one request body.
  Response Handle(const CallContext& ctx, std::string_view body) const;

 private:
  std::map<std::string, std::map<std::string, Method>> services_;
};

}  // namespace varkoll::api
