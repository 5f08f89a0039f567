// The receipt queue: the drive keeps every registered receipt as a signed 159-byte record
// until the fiscal server's acknowledgement reaches it. The queue stores the first of those
// records as receipt files (type 3) so that the server gets every receipt the drive still
// lists, whatever became of its full-receipt file. The receipt-id cache keeps a record from
// being stored twice while its file waits for acknowledgement; it lives in memory only.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/receipt_info.h"
#include "bytes/bytes.h"
#include "codec/factory_id.h"
#include "dto/records.h"
#include "errors/errors.h"
#include "storage/storage.h"

namespace varkoll::api {

// Records read per run, whatever the drive holds.
inline constexpr uint16_t kQueueReceiptsLimit = 16;

// The cache key of a receipt: "<terminal id>-<receipt seq>".
std::string ReceiptIDKey(const std::string& terminalID, const std::string& receiptSeq);
// True when the key was there already (nothing changed); else adds it.
bool putReceiptIDCache(Api& api, const std::string& terminalID, const std::string& receiptSeq);
// Removes the key when present.
void deleteReceiptIDCache(Api& api, const std::string& terminalID, const std::string& receiptSeq);

// Stores the drive's record as a receipt file in "new"; the store's error.
errors::Error storeNewReceiptFile(storage::DB& db, const codec::FactoryID& factoryID, bytes::View record,
                                  const applet::applet0300::ReceiptInfoHeader& header);

// Reads up to 16 of the drive's unacknowledged receipt records and stores those not cached
// yet. Gives the number of records examined. Runs inside a drive transaction only.
tl::expected<uint16_t, errors::Error> getAndQueueReceiptsToSend(Api& api, applet::applet0300::Applet& applet,
                                                                const codec::FactoryID& factoryID);

errors::Error SendReceipt(Api& api, const CallContext& ctx, const dto::SendReceiptArgs& args,
                          dto::SendReceiptReply& reply);

void RegisterQueueMethods(Dispatcher& d, Api& api);

}  // namespace varkoll::api
