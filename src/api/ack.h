// The acknowledgement pass: hands the fiscal servers' acknowledgements, stored by the
// delivery cycle in state "new", to the drives (AckReceipt for full receipts and receipts,
// AckZReport for Z-reports; advance, credit and encoded-body acknowledgements need no drive
// command), then writes "ack" or "ack-error" on each acknowledgement and its file. One drive
// transaction per terminal; the states are written only after the drive transactions. On
// every drive visited it can also run two repairs: a rescan when the drive's first
// unacknowledged receipt cannot be read, and a queueing of receipt records that no stored
// file covers.
#pragma once

#include <chrono>
#include <cstdint>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "dto/records.h"
#include "errors/errors.h"
#include "storage/storage.h"

namespace varkoll::api {

// Where the time of one pass went, for measuring.
struct AckPassTimes {
  std::chrono::nanoseconds collect{0};  // fetching the acknowledgements
  std::chrono::nanoseconds drives{0};   // the drive transactions
  std::chrono::nanoseconds states{0};   // the state step
};

// How many acknowledgement files of a type one pass takes.
uint32_t AckLimit(const Api& api, storage::FileType ackType);

// One pass into reply (a fresh record: the counts are only added to). A drive that cannot be
// reached or refuses its applet version keeps its files "new"; the pass goes on with the other
// drives, writes their states and then returns the first such error as an RPC error record.
errors::Error AckReceivedFiles(Api& api, dto::AckReply& reply, AckPassTimes* times = nullptr);

// The JSON-RPC method: one pass on request.
errors::Error Ack(Api& api, const CallContext& ctx, const dto::Empty& args, dto::AckReply& reply);

void RegisterAckMethods(Dispatcher& d, Api& api);

}  // namespace varkoll::api
