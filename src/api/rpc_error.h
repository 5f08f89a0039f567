// The error record that every failed JSON-RPC call answers with, the service's own codes,
// and the one mapping of internal errors to records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "errors/errors.h"

namespace varkoll::api {

using Json = nlohmann::ordered_json;

// One row of the code table: the code and its message.
struct ErrorCode {
  int64_t code;
  const char* message;
};

inline constexpr ErrorCode kNetworkError{65274, "network error"};
inline constexpr ErrorCode kNotValidRefundInfo{65275, "not valid refund info"};
inline constexpr ErrorCode kBadRefundInfo{65276, "bad refund info passed"};
inline constexpr ErrorCode kNoRefundInfo{65277, "no refund info passed"};
inline constexpr ErrorCode kFiscalDriveFailure{65278, "fiscal drive failure"};
inline constexpr ErrorCode kFiscalDriveLocked{65279, "fiscal drive locked"};
inline constexpr ErrorCode kCannotReadZReportInfo{65524, "cannot read encrypted zreport info"};
inline constexpr ErrorCode kUnsupportedAppletVersion{65525, "unsupported applet version"};
inline constexpr ErrorCode kCannotSaveReceipt{65528, "cannot save receipt in storage"};
inline constexpr ErrorCode kCannotReadReceiptInfo{65529, "cannot read encrypted receipt info"};
inline constexpr ErrorCode kCannotEncodeReceipt{65531, "cannot encode receipt"};
inline constexpr ErrorCode kIllegalArgument{65532, "illegal argument"};
inline constexpr ErrorCode kCannotSelectApplet{65533, "cannot select applet"};
inline constexpr ErrorCode kCannotConnectCard{65534, "cannot connect card"};
inline constexpr ErrorCode kTryLater{65535, "try later"};

// The codes of the envelope itself.
inline constexpr int64_t kParseErrorCode = -32700;
inline constexpr int64_t kInvalidRequestCode = -32600;
inline constexpr int64_t kServerErrorCode = -32000;

// An RPC error record carried as an error value, so that it passes through the terminal's
// Execute unchanged. Each failure makes its own; none is shared between calls.
class RpcErrorRecord final : public errors::Node {
 public:
  RpcErrorRecord(int64_t code, std::string message, Json data)
      : Code(code), Message(std::move(message)), Data(std::move(data)) {}
  std::string Text() const override { return Message; }
  // {"code": ..., "message": ..., "data": ...}; data is null when the failure has none.
  Json ToJSON() const;

  const int64_t Code;
  const std::string Message;
  const Json Data;
};

// A new record of one row of the table with the given data (null by default).
errors::Error NewErrorRpc(const ErrorCode& row, Json data = nullptr);
// A new record with any code, for the envelope's failures.
errors::Error NewRawErrorRpc(int64_t code, std::string message, Json data = nullptr);
// The record behind err when err is one, else null.
const RpcErrorRecord* AsRpcError(const errors::Error& err);
// The text "%+v" of err: the whole chain, newest context first.
std::string FullText(const errors::Error& err);

// A record for a drive status word (or a chain whose cause is one): the word as the code,
// its name as the message, the full text of err as data. Empty for every other error.
errors::Error SWError(const errors::Error& err);

// The record for any error: a record is returned as it is; everything else is logged first,
// then a status word maps as SWError, the terminal's "no card found" to 65534 and "failed to
// select applet" to 65533 (both without data), anything else to 65535 with the full text.
errors::Error RpcError(const errors::Error& err);

}  // namespace varkoll::api
