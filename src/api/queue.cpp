/*
 * Copies the drive's unacknowledged receipt records into the file store. SendReceipt, registered
 * as "Api.SendReceipt", refuses while a lock message is set, chooses the drive and calls
 * getAndQueueReceiptsToSend inside OnDrive. That function reads records from number 1 up to a
 * limit and decrypts each header. It skips records whose "<terminal>-<seq>" key is already in the
 * Api's in-memory cache and stores the rest. The cache is guarded by receiptIdCacheLock; a key
 * goes in before its record is stored and comes out again if storing fails.
 */
#include "api/queue.h"

#include <chrono>

#include "api/methods.h"
#include "applet/applet0300/decrypter.h"
#include "errors/result.h"
#include "logger/logger.h"
#include "timetext/timetext.h"

namespace varkoll::api {

namespace {
// The layout of a receipt file; the record itself is its header.
constexpr uint8_t kReceiptFileVersion = 1;
}  // namespace

// For example, "T1" and "42" give "T1-42".
std::string ReceiptIDKey(const std::string& terminalID, const std::string& receiptSeq) {
  return fmt::Sprintf("%v-%v", terminalID, receiptSeq);
}

// insert reports false for an existing key, so true means the key was already there and nothing
// changed.
bool putReceiptIDCache(Api& api, const std::string& terminalID, const std::string& receiptSeq) {
  std::lock_guard<std::mutex> lock(api.receiptIdCacheLock());
  if (!api.receiptIdCache().insert(ReceiptIDKey(terminalID, receiptSeq)).second) {
    logger::Tracef("receipt id %v %v is already cached", terminalID, receiptSeq);
    return true;
  }
  return false;
}

// Nothing happens when the key is absent.
void deleteReceiptIDCache(Api& api, const std::string& terminalID, const std::string& receiptSeq) {
  std::lock_guard<std::mutex> lock(api.receiptIdCacheLock());
  if (api.receiptIdCache().erase(ReceiptIDKey(terminalID, receiptSeq)) > 0)
    logger::Tracef("receipt id %v %v deleted from cache", terminalID, receiptSeq);
}

// The file's fields come from the decrypted header, while Header keeps the whole record bytes.
// CreateTime is the local time of storing, and the record is stored with crypto parameter set 0.
errors::Error storeNewReceiptFile(storage::DB& db, const codec::FactoryID& factoryID, bytes::View record,
                                  const applet::applet0300::ReceiptInfoHeader& header) {
  storage::File f;
  f.Type = storage::kReceipt;
  f.Version = kReceiptFileVersion;
  f.FactoryID = factoryID.String();
  f.TerminalID = header.TerminalID().String();
  f.AppletVersion = fmt::Sprintf("%04x", header.Version());
  f.ReceiptSeq = header.ReceiptSeq().String();
  f.CreateTime = timetext::Short(std::chrono::system_clock::now());
  f.Header.assign(record.begin(), record.end());
  f.CryptoParamSet = 0;
  return db.NewFile(f);
}

tl::expected<uint16_t, errors::Error> getAndQueueReceiptsToSend(Api& api, applet::applet0300::Applet& applet,
                                                                const codec::FactoryID& factoryID) {
  // A failure to read the count is returned as it is, before any record is read.
  auto count = applet.GetReceiptCount();
  if (!count) {
    logger::Errorf("failed to get receipt count: %+v", count.error());
    return tl::unexpected(count.error());
  }
  if (*count == 0) return uint16_t{0};
  // For example, a count of 40 gives n = 16 and reads records 1 to 16, while a count of 5 reads 1
  // to 5. Records are numbered from 1.
  const uint16_t n = std::min(*count, kQueueReceiptsLimit);
  const auto& db = api.settings().db;
  for (uint16_t i = 1; i <= n; ++i) {
    auto record = applet.GetReceipt(i);
    if (!record) {
      logger::Errorf("failed to get receipt number %v: %+v", i, record.error());
      return tl::unexpected(record.error());
    }
    auto dec = applet::applet0300::NewReceiptInfoDecrypter(*record);
    if (!dec) {
      logger::Errorf("failed to get decode receipt number %v: %+v", i, dec.error());
      return tl::unexpected(NewErrorRpc(kCannotReadReceiptInfo, FullText(dec.error())));
    }
    const auto& header = *(*dec)->ReceiptInfoHeader();
    const std::string tid = header.TerminalID().String();
    const std::string seq = header.ReceiptSeq().String();
    // A cached record is skipped but still counted in n.
    if (putReceiptIDCache(api, tid, seq)) continue;
    // Without an open store this fails like a store error: the key is removed and the run stops.
    errors::Error err = db ? storeNewReceiptFile(*db, factoryID, *record, header)
                           : errors::New("file store is not open");
    if (err) {
      // Taken back out, so that the next run tries this record again.
      deleteReceiptIDCache(api, tid, seq);
      logger::Errorf("failed to save receipt %v response: %+v", i, err);
      return tl::unexpected(err);
    }
  }
  // Records stored before a later failure stay stored and cached.
  return n;
}

errors::Error SendReceipt(Api& api, const CallContext&, const dto::SendReceiptArgs& args,
                          dto::SendReceiptReply& reply) {
  // The lock test comes before any drive is chosen.
  if (std::string lock = api.LockMessage(); !lock.empty()) return NewErrorRpc(kFiscalDriveLocked, lock);
  VK_TRY_ASSIGN(auto factoryID, api.ChooseDrive(args.FactoryID));
  return api.OnDrive(factoryID, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) {
    auto n = getAndQueueReceiptsToSend(api, applet, factoryID);
    if (!n) {
      logger::Errorf("failed to get and queue receipts to send: %+v", n.error());
      return n.error();
    }
    // The count is of records examined, not of files newly stored.
    reply.QueuedToSendCount = *n;
    return errors::Error();
  });
}

void RegisterQueueMethods(Dispatcher& d, Api& api) {
  // AddHandler files it under kServiceName with no params check, so decode misfits answer -32600.
  AddHandler<dto::SendReceiptArgs, dto::SendReceiptReply>(
      d, "SendReceipt", [&api](const CallContext& ctx, const dto::SendReceiptArgs& args, dto::SendReceiptReply& r) {
        return SendReceipt(api, ctx, args, r);
      });
}

}  // namespace varkoll::api
