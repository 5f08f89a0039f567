/*
 * Turns one JSON-RPC 2.0 request body into one response line and routes it to a method registered
 * under "<service>.<method>". Parse builds the tree and stops early on deep nesting. Handle then
 * checks the id, the version, the method name and the params in that order; each failure is
 * answered through Answer. The reply lambda gives an empty body when the request is a
 * notification. Add fills the two-level services_ map that Handle only reads, so every
 * registration must come before requests are handled.
 */
#include "api/jsonrpc.h"

#include <exception>

#include "dto/json.h"
#include "fmt/fmt.h"

namespace varkoll::api {
namespace {

// Thrown from the parse callback to abort parsing; Parse catches it as std::exception, and its
// what() text becomes the parse error.
struct TooDeep : std::exception {
  const char* what() const noexcept override { return "json: exceeded max depth"; }
};

// Parses text, refusing nesting deeper than kMaxJSONDepth while it parses.
tl::expected<Json, std::string> Parse(std::string_view text) {
  // Runs on each parse event. An object or array that opens at depth kMaxJSONDepth or deeper
  // throws at once, so the deeper tree is never built. Returning true keeps every other value.
  auto cb = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth)
      throw TooDeep();
    return true;
  };
  try {
    // Malformed text also throws a std::exception type, so syntax errors and TooDeep both leave
    // through the unexpected branch with the exception's text.
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// A result wins whenever it is given. Otherwise an RPC error record is sent as it is, and any
// other error is wrapped under kServerErrorCode with its text. The id is written as given, and
// null when the request could not be read.
std::string Answer(const Json& id, const Json* result, const errors::Error& err) {
  Json res = Json::object();
  res["jsonrpc"] = "2.0";
  if (result != nullptr) {
    res["result"] = *result;
  } else if (const RpcErrorRecord* rec = AsRpcError(err)) {
    res["error"] = rec->ToJSON();
  } else {
    res["error"] = RpcErrorRecord(kServerErrorCode, err.Text(), nullptr).ToJSON();
  }
  res["id"] = id;
  return dto::Dump(res) + "\n";
}

}  // namespace

// operator[] creates the service's map on first use; adding the same service and method again
// replaces the earlier function.
void Dispatcher::Add(const std::string& service, const std::string& method, Method fn) {
  services_[service][method] = std::move(fn);
}

Dispatcher::Response Dispatcher::Handle(const CallContext& ctx, std::string_view body) const {
  auto parsed = Parse(body);
  // The id cannot be known when parsing fails, so the answer carries a null id and is sent even
  // though it looks like a notification; called is false.
  if (!parsed) return {Answer(nullptr, nullptr, NewRawErrorRpc(kParseErrorCode, parsed.error())), false};
  const Json& req = *parsed;
  if (!req.is_object())
    return {Answer(nullptr, nullptr, NewRawErrorRpc(kInvalidRequestCode, "invalid request")), false};
  // An absent id and "id": null both make a notification, which later gets an empty body even on
  // error.
  Json id = req.contains("id") ? req["id"] : Json(nullptr);
  const bool notification = id.is_null();
  auto reply = [&](const Json* result, const errors::Error& err, bool called) -> Response {
    if (notification) return {"", called};
    return {Answer(id, result, err), called};
  };
  auto version = req.find("jsonrpc");
  // A version that is neither string nor null gives "invalid request" (e.g. 1). An absent, null or
  // other string version gives "jsonrpc must be 2.0" (e.g. "1.0").
  if (version != req.end() && !version->is_string() && !version->is_null())
    return reply(nullptr, NewRawErrorRpc(kInvalidRequestCode, "invalid request"), false);
  if (version == req.end() || !version->is_string() || version->get<std::string>() != "2.0")
    return reply(nullptr, NewRawErrorRpc(kInvalidRequestCode, "jsonrpc must be 2.0"), false);
  auto methodIt = req.find("method");
  std::string name;
  // An absent or null method leaves name empty, which fails the dot test below as ill-formed.
  if (methodIt != req.end() && !methodIt->is_null()) {
    if (!methodIt->is_string())
      return reply(nullptr, NewRawErrorRpc(kInvalidRequestCode, "invalid request"), false);
    name = methodIt->get<std::string>();
  }
  // The name is "<service>.<method>", exactly two parts.
  size_t dot = name.find('.');
  // "Api.Ping" gives dot 3, service "Api", method "Ping". Both "Ping" and "a.b.c" are ill-formed.
  if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos)
    return reply(
        nullptr,
        NewRawErrorRpc(kServerErrorCode, fmt::Sprintf("rpc: service/method request ill-formed: %q", name)),
        false);
  auto service = services_.find(name.substr(0, dot));
  if (service == services_.end())
    return reply(nullptr, NewRawErrorRpc(kServerErrorCode, fmt::Sprintf("rpc: can't find service %q", name)),
                 false);
  auto method = service->second.find(name.substr(dot + 1));
  if (method == service->second.end())
    return reply(nullptr, NewRawErrorRpc(kServerErrorCode, fmt::Sprintf("rpc: can't find method %q", name)),
                 false);

  // Without params the method gets an empty object.
  Json args = Json::object();
  auto params = req.find("params");
  // An object is used as it is, and [obj] is unwrapped. Anything else, such as [], [1] or [a, b],
  // is refused with the params attached as error data.
  if (params != req.end() && !params->is_null()) {
    if (params->is_object()) {
      args = *params;
    } else if (params->is_array() && params->size() == 1 && (*params)[0].is_object()) {
      args = (*params)[0];
    } else if (params->is_array() && params->size() == 1 && (*params)[0].is_null()) {
      // A list holding null leaves every field empty.
    } else {
      return reply(
          nullptr,
          NewRawErrorRpc(kInvalidRequestCode, "params must be an object or a list of one object", *params),
          false);
    }
  }
  CallResult r;
  try {
    // An exception from the method becomes a kTryLater error with called set to true.
    r = method->second(ctx, args);
  } catch (const std::exception& e) {
    r = {true, {}, NewErrorRpc(kTryLater, std::string(e.what()))};
  }
  // A method that did not run and reports kInvalidRequestCode could not decode its arguments. It
  // is re-answered with the raw params as data, or null when the request had none.
  if (!r.called && r.err) {
    // The arguments did not fit the record: the params are the data.
    if (const RpcErrorRecord* rec = AsRpcError(r.err); rec && rec->Code == kInvalidRequestCode) {
      return reply(nullptr,
                   NewRawErrorRpc(kInvalidRequestCode, rec->Message, params != req.end() ? *params : Json()),
                   false);
    }
  }
  if (r.err) return reply(nullptr, r.err, r.called);
  return reply(&r.result, nullptr, r.called);
}

}  // namespace varkoll::api
