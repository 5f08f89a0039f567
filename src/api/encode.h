// Turning a receipt argument into a format-10 receipt: conversion, validation, the TLV
// encoding padded to whole 8-byte blocks and its digest; and the reading of a refund's
// reference to the receipt it takes back. Both answer RPC error records on failure.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "api/rpc_error.h"
#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "codec/terminal_id.h"
#include "dto/records.h"
#include "errors/errors.h"
#include "timetext/timetext.h"

namespace varkoll::api {

struct EncodedReceipt {
  codec::receipt::receipt10::Receipt receipt;  // as validated: over-long texts are cut
  bytes::Bytes body;                           // the TLV element followed by 1 to 8 zero bytes
  bytes::Bytes totalBlock;                     // 26 bytes
  bytes::Bytes digest;                         // CalcHash of body
};

// Converts, validates, encodes, pads and digests the receipt of args as the given receipt
// type (0 sale or refund, 1 advance, 2 credit). Failures: 65532 for an unreadable time (or
// one that does not exist in the local zone), the refund information's own answers, 65531
// for validation problems (each logged) and encoding failures.
tl::expected<EncodedReceipt, errors::Error> encodeReceipt(const dto::RegisterReceiptArgs& args, uint8_t type);

// The receipt a refund takes back.
struct RefundReference {
  codec::TerminalID terminalID;
  codec::bcd::BCD8 receiptSeq;
  timetext::Time time;
  std::tm timeFields;  // the 14 digits as written
  bytes::Bytes fiscalSign;  // 6 bytes
};

// Reads the refund information; 65277 when absent, 65276 with the field's text when a field
// cannot be read.
tl::expected<RefundReference, errors::Error> validateRefundInfo(const std::optional<dto::RefundInfo>& info);

// The refusal of a receipt argument without items (or without a receipt at all): 65532,
// data "receipt items count: []". Empty when the receipt has items.
errors::Error CheckReceiptItems(const dto::RegisterReceiptArgs& args);

// The refusal of a receipt argument whose item list holds a null entry, read from the raw
// arguments (keys in any letter case, as the decoder matches them): 65532, data "receipt
// item <position from 1> is null". Empty otherwise.
errors::Error CheckNullReceiptItems(const Json& params);

// "20060102150405": 14 digits, every field in range, the day within its month; the fields are
// returned as written (tm_isdst is -1).
errors::Result<std::tm> ParseDigits14(std::string_view text);
// The 14 digits of t in local time.
std::string Digits14(timetext::Time t);
// The point in time whose local clock shows the fields; a time that the local clock skips
// (a daylight-saving gap) is refused, since its digits could not be kept, and so is one
// outside the years a point in time holds.
errors::Result<timetext::Time> LocalTimeOf(const std::tm& fields);

}  // namespace varkoll::api
