// Package api: the JSON-RPC service of the API mode. One Api object holds the settings of
// the methods, the one drive lock, the store, the QR code generator, the loop triggers, the
// lock message and the receipt-id cache; its methods are served under the service name
// "Api" (methods.h registers them).
//
// Every method that talks to a drive runs the same frame (OnDrive): argument checks without
// any lock, the drive chosen by its factory id, the drive lock held until the reply is
// filled, the applet version written to the reply and tested, a fresh applet command object
// for the call, and every failure turned into an RPC error record by RpcError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "api/jsonrpc.h"
#include "api/rpc_error.h"
#include "api/sender_interfaces.h"
#include "api/triggers.h"
#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/decrypter.h"
#include "bytes/bytes.h"
#include "codec/factory_id.h"
#include "codec/qrcode/qrcode.h"
#include "dto/records.h"
#include "errors/errors.h"

namespace varkoll::storage {
class DB;
}

namespace varkoll::api {

class ReceiptSpool;

// Where one registration spent its time: its drive passes and its store commits (waiting
// spooled receipts, the full receipt and its archive entry).
struct RegistrationTiming {
  std::chrono::nanoseconds drive{0};
  std::chrono::nanoseconds store{0};
};

// What NewApi takes, in its order.
struct ApiSettings {
  std::string appVersion;
  codec::FactoryID factoryID;
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<const codec::qrcode::Generator> qrcodeGenerator;
  uint32_t sendLastClosedZReportsLimit = 0;
  std::shared_ptr<SyncTrigger> startSync;
  std::shared_ptr<SenderStatsReporter> senderStatsReporter;
  uint32_t ackReceiptsLimit = 0;
  uint32_t ackZReportsLimit = 0;
  std::shared_ptr<CleanTrigger> startClean;
  bool fixIssueWhenReceiptCountMismatch = false;
  bool fixIssueWhenDupReceiptRemainsUnsent = false;
  bool simulateRegisterError = false;
  std::shared_ptr<FiscalSignVerifier> fiscalSignVerifier;
  bool enableRegisterReceipt3Step = false;
  // Full receipts the store refused wait here; none when unset.
  std::shared_ptr<ReceiptSpool> receiptSpool;
  // How long a recovery pass that finds no card (or a mute one) is repeated after a lost
  // link: pcscd can show the reader empty for a while after the card came back.
  std::chrono::milliseconds recoveryRetryWindow{2000};
  // Told once per registration that took the drive lock; unset, nothing is measured.
  std::function<void(const RegistrationTiming&)> registrationTiming = nullptr;
};

// Files of the acknowledgement types 24, 25 and 29 taken per acknowledgement pass.
inline constexpr uint32_t kAckOtherFilesLimit = 16;

// The operation of one drive transaction: the applet of this call and its version.
using DriveOperation = std::function<errors::Error(applet::applet0300::Applet& applet, uint16_t version)>;

class Api {
 public:
  explicit Api(ApiSettings s);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The lock message, set and emptied by the synchronisation loop only.
  void ApplyLock(const std::string& message);
  void ApplyUnlock();
  std::string LockMessage() const;

  // ---- Drive information and administration ----
  errors::Error Ping(const CallContext& ctx, const dto::PingArgs& args, dto::PingReply& reply);
  errors::Error GetInfo(const CallContext& ctx, const dto::InfoArgs& args, dto::InfoReply& reply);
  errors::Error GetFiscalMemoryInfo(const CallContext& ctx, const dto::FiscalMemoryInfoArgs& args,
                                    dto::FiscalMemoryInfoReply& reply);
  errors::Error Initialize(const CallContext& ctx, const dto::ServerMessageArgs& args,
                           dto::InitilizeReply& reply);
  errors::Error Configure(const CallContext& ctx, const dto::ConfigureArgs& args, dto::EmtyReply& reply);
  errors::Error Lock(const CallContext& ctx, const dto::LockArgs& args, dto::LockReply& reply);
  errors::Error ListFiscalDrives(const CallContext& ctx, const dto::Empty& args,
                                 dto::ListFiscalDrivesReply& reply);

  // ---- Receipts ----
  errors::Error SendSaleReceipt(const CallContext& ctx, const dto::SendFullReceiptArgs& args,
                                dto::SendFullReceiptReply& reply);
  errors::Error SendRefundReceipt(const CallContext& ctx, const dto::SendFullReceiptArgs& args,
                                  dto::SendFullReceiptReply& reply);
  errors::Error GetLastRegisteredReceipt(const CallContext& ctx, const dto::GetLastRegisteredReceiptArgs& args,
                                         dto::SendFullReceiptReply& reply);
  errors::Error SendAdvanceReceipt(const CallContext& ctx, const dto::SendFullReceiptArgs& args,
                                   dto::SendOtherReceiptReply& reply);
  errors::Error SendCreditReceipt(const CallContext& ctx, const dto::SendFullReceiptArgs& args,
                                  dto::SendOtherReceiptReply& reply);
  // Registers a sale (sale set) or refund on the drive and stores its full receipt.
  errors::Error registerReceipt(const dto::RegisterReceiptArgs& args, dto::RegisterReceiptReply& reply, bool sale);
  // Stores an advance (type 1) or credit (type 2) receipt; the drive is only asked for its id.
  errors::Error sendOtherReceipt(const dto::RegisterReceiptArgs& args, dto::SendOtherReceiptReply& reply,
                                 uint8_t type);

  // ---- Receipt records on the drive ----
  errors::Error GetReceiptCount(const CallContext& ctx, const dto::CountArgs& args, dto::CountReply& reply);
  errors::Error GetReceiptInfo(const CallContext& ctx, const dto::NumberArgs& args, dto::ReceiptInfoReply& reply);
  errors::Error GetReceipt(const CallContext& ctx, const dto::NumberArgs& args, dto::ReceiptReply& reply);
  errors::Error AckReceipt(const CallContext& ctx, const dto::ServerMessageArgs& args, dto::EmtyReply& reply);
  errors::Error RescanReceipts(const CallContext& ctx, const dto::RescanReceiptsArgs& args,
                               dto::RescanReceiptsReply& reply);
  errors::Error DumpUnAckIndex(const CallContext& ctx, const dto::DumpIndexArgs& args, dto::DumpReply& reply);
  errors::Error DumpReceipt(const CallContext& ctx, const dto::DumpArgs& args, dto::DumpReply& reply);

  // ---- Z-reports ----
  errors::Error GetZReportCount(const CallContext& ctx, const dto::CountArgs& args, dto::CountReply& reply);
  errors::Error GetZReportInfo(const CallContext& ctx, const dto::NumberArgs& args, dto::ZReportInfoReply& reply);
  errors::Error GetZReportInfoByNumber(const CallContext& ctx, const dto::NumberArgs& args,
                                       dto::ZReportInfoReply& reply);
  errors::Error GetZReport(const CallContext& ctx, const dto::NumberArgs& args, dto::ZReportReply& reply);
  errors::Error GetZReportByNumber(const CallContext& ctx, const dto::NumberArgs& args, dto::ZReportReply& reply);
  errors::Error GetZReportsStats(const CallContext& ctx, const dto::ZReportsStatsArgs& args,
                                 dto::ZReportsStatsReply& reply);
  errors::Error OpenZReport(const CallContext& ctx, const dto::TimeArgs& args, dto::EmtyReply& reply);
  errors::Error AckZReport(const CallContext& ctx, const dto::ServerMessageArgs& args, dto::EmtyReply& reply);
  errors::Error DumpZReportIndex(const CallContext& ctx, const dto::DumpIndexArgs& args, dto::DumpReply& reply);
  errors::Error DumpZReport(const CallContext& ctx, const dto::DumpArgs& args, dto::DumpReply& reply);
  // Closes the open Z-report, then stores the drive's last unacknowledged ones for sending,
  // at most sendLastClosedZReportsLimit of them.
  errors::Error CloseZReport(const CallContext& ctx, const dto::TimeArgs& args, dto::CloseZReportReply& reply);
  // Store one Z-report for sending, chosen by index or by Z-report number.
  errors::Error SendZReport(const CallContext& ctx, const dto::NumberArgs& args, dto::EmtyReply& reply);
  errors::Error SendZReportByNumber(const CallContext& ctx, const dto::NumberArgs& args, dto::EmtyReply& reply);
  errors::Error sendZReport(const dto::NumberArgs& args, dto::EmtyReply& reply, bool byNumber);
  // A Z-report file (type 2) of a closed Z-report's signed record; the store's error.
  errors::Error storeNewZReportFile(const codec::FactoryID& factoryID, bytes::View record,
                                    const applet::applet0300::ZReportInfoDecrypter& zreport);

  // ---- The frame, for the methods of every Part ----
  // The drive named by text, or the configured one when text is empty; 65532 with
  // "illegal factory id value: ..." when text cannot be read.
  tl::expected<codec::FactoryID, errors::Error> ChooseDrive(std::string_view text) const;
  // Runs op on the drive under the drive lock: appletVersion is written first, then a
  // version that supported refuses fails with 65525. Failures come back through RpcError.
  errors::Error OnDrive(const codec::FactoryID& id, std::string& appletVersion, const DriveOperation& op,
                        const std::function<bool(uint16_t)>& supported = DefaultVersionTest) const;
  static bool DefaultVersionTest(uint16_t version);
  // The drive lock: every drive transaction of every drive holds it for its whole work.
  std::mutex& DriveLock() const { return mutex_; }

  // ---- State the other methods share ----
  const ApiSettings& settings() const { return s_; }
  std::chrono::system_clock::time_point StartTime() const { return startTime_; }
  uint32_t ackAdvancReceiptsLimit() const { return kAckOtherFilesLimit; }
  uint32_t ackCreditReceiptsLimit() const { return kAckOtherFilesLimit; }
  uint32_t ackEncodedFullReceiptsLimit() const { return kAckOtherFilesLimit; }
  // Keys "<terminal id>-<receipt seq>"; guarded by receiptIdCacheLock, taken only while the
  // drive lock is held.
  std::set<std::string>& receiptIdCache() { return receiptIdCache_; }
  std::mutex& receiptIdCacheLock() { return receiptIdCacheLock_; }

 private:
  ApiSettings s_;
  mutable std::mutex mutex_;
  mutable std::mutex lockMessageMu_;
  std::string lockMessage_;
  std::chrono::system_clock::time_point startTime_;
  std::set<std::string> receiptIdCache_;
  std::mutex receiptIdCacheLock_;
  // The last receipt sequence number seen per drive (by factory id text), so that a
  // read-back can tell this call's receipt from the one before it; drive lock held.
  std::map<std::string, uint64_t> lastReceiptSeq_;
  void NoteReceiptSeq(const std::string& driveKey, uint64_t seq);
  // After a register answer lost on a drive without read-back: the encoded receipt as a
  // type-9 file, or its dump in the log; drive lock held.
  void keepEncodedReceipt(const codec::FactoryID& factoryID, bytes::View body);
};

// Makes the one Api object of the process. It reports no failure.
tl::expected<std::unique_ptr<Api>, errors::Error> NewApi(ApiSettings s);

// Decodes hexadecimal text of either case into bytes for a drive command of at most 255 data
// bytes. On failure the error entry "failed to decode server message: %v" is logged and the
// error is 65532 with the reason as data.
tl::expected<bytes::Bytes, errors::Error> DecodeCommandHex(std::string_view text);

}  // namespace varkoll::api
