// The method table of the service "Api": one line per method.
#pragma once

#include <string>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "dto/json.h"

namespace varkoll::api {

// The service name under which the Api's methods are called: "Api.<method>".
inline constexpr const char kServiceName[] = "Api";

// Adds one method of the shape (call, argument record, reply record) -> error: the
// arguments are decoded into a fresh record (a misfit answers -32600), the reply record
// starts empty and is encoded on success.
template <class A, class R, class F>
void AddHandler(Dispatcher& d, const std::string& name, F fn) {
  d.Add(kServiceName, name, [fn](const CallContext& ctx, const Json& params) -> CallResult {
    auto args = dto::Decode<A>(params);
    if (!args) return {false, {}, NewRawErrorRpc(kInvalidRequestCode, args.error().Text())};
    R reply{};
    if (errors::Error err = fn(ctx, *args, reply)) return {true, {}, err};
    return {true, dto::Encode(reply), nullptr};
  });
}

// A method of the Api object.
template <class A, class R>
void AddMethod(Dispatcher& d, Api& api, const std::string& name,
               errors::Error (Api::*fn)(const CallContext&, const A&, R&)) {
  AddHandler<A, R>(d, name, [&api, fn](const CallContext& ctx, const A& args, R& reply) {
    return (api.*fn)(ctx, args, reply);
  });
}

// Registers every method of the Api.
void RegisterMethods(Dispatcher& d, Api& api);

}  // namespace varkoll::api
