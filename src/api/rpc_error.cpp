/*
 * Builds the JSON-RPC error records that failed calls answer with, and maps any internal error
 * onto one. A record travels as the outermost node of an error value; RpcError passes such records
 * on unchanged and turns any other error into a status-word record, a card or applet code, or
 * kTryLater with the full text.
 */
#include "api/rpc_error.h"

#include "applet/sw.h"
#include "logger/logger.h"
#include "terminal/terminal.h"

namespace varkoll::api {

Json RpcErrorRecord::ToJSON() const {
  Json j = Json::object();
  j["code"] = Code;
  j["message"] = Message;
  j["data"] = Data;
  return j;
}

errors::Error NewErrorRpc(const ErrorCode& row, Json data) {
  return NewRawErrorRpc(row.code, row.message, std::move(data));
}

errors::Error NewRawErrorRpc(int64_t code, std::string message, Json data) {
  return errors::Error(std::make_shared<RpcErrorRecord>(code, std::move(message), std::move(data)));
}

const RpcErrorRecord* AsRpcError(const errors::Error& err) {
  // Looks only at the outermost node, so a record wrapped in further context is not found.
  return dynamic_cast<const RpcErrorRecord*>(err.node());
}

std::string FullText(const errors::Error& err) { return fmt::Sprintf("%+v", err); }

errors::Error SWError(const errors::Error& err) {
  const applet::SW* sw = errors::As<applet::SW>(err);
  if (sw == nullptr) return nullptr;
  return NewRawErrorRpc(sw->Code, sw->Text(), FullText(err));
}

errors::Error RpcError(const errors::Error& err) {
  if (AsRpcError(err) != nullptr) return err;
  logger::Errorf("%+v", err);
  if (errors::Error rec = SWError(err)) return rec;
  errors::Error cause = errors::Unwrap(err);
  if (cause == terminal::ErrNoCardFound) return NewErrorRpc(kCannotConnectCard);
  if (cause == terminal::ErrFailedToSelectApplet) return NewErrorRpc(kCannotSelectApplet);
  return NewErrorRpc(kTryLater, FullText(err));
}

}  // namespace varkoll::api
