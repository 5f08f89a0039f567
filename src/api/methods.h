// The method table of the service "Api": one line per method.
#pragma once

#include <string>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "dto/json.h"

namespace varkoll::api {

// The service name under which the Api's methods are called: "Api.<method>".
inline constexpr const char kServiceName[] = "Api";

// A look at the raw argument object before it is decoded; its error is the call's answer.
using ParamsCheck = errors::Error (*)(const Json& params);

// Adds one method of the shape (call, argument record, reply record) -> error: the
// arguments are decoded into a fresh record (a misfit answers -32600), the reply record
// starts empty and is encoded on success. check, when given, runs first.
template <class A, class R, class F>
void AddHandler(Dispatcher& d, const std::string& name, F fn, ParamsCheck check = nullptr) {
  d.Add(kServiceName, name, [fn, check](const CallContext& ctx, const Json& params) -> CallResult {
    if (check != nullptr) {
      if (errors::Error err = check(params)) return {true, {}, err};
    }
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
               errors::Error (Api::*fn)(const CallContext&, const A&, R&), ParamsCheck check = nullptr) {
  AddHandler<A, R>(
      d, name, [&api, fn](const CallContext& ctx, const A& args, R& reply) { return (api.*fn)(ctx, args, reply); },
      check);
}

// Registers every method of the Api.
void RegisterMethods(Dispatcher& d, Api& api);

}  // namespace varkoll::api
