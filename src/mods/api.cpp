/*
 * Runs the cash-register API service when the mode is "api". Init copies the options into s_, and
 * Run derives the machine serial, opens the store and flushes spooled receipts into it. Run then
 * builds the sender, the QR generator and the Api, and starts the sync and clean loops on threads
 * of their own. Requests arrive through an HTTP or HTTPS listener whose methods are registered on
 * a dispatcher. A watcher thread waits on StopSignal and stops the listener; after Serve returns,
 * EndLoops ends both loops and every owner of the store is dropped.
 */
#include "mods/api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "api/ack.h"
#include "api/api.h"
#include "api/http_server.h"
#include "api/loops.h"
#include "api/methods.h"
#include "api/receipt_files.h"
#include "api/triggers.h"
#include "build_info/build_info.h"
#include "codec/factory_id.h"
#include "codec/qrcode/qrcode.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "mods/stop_signal.h"
#include "sender/sender.h"
#include "smartcard/smartcard.h"
#include "storage/storage.h"
#include "terminal/terminal.h"
#include "tlsmanager/tlsmanager.h"
#include "usbcontrol/usbcontrol.h"

namespace varkoll::mods {

namespace {
const char kMachineIDPath[] = "/etc/machine-id";
}  // namespace

// Copies each option into s_ by its name. Run reads only s_, so a new option needs a field in
// APISettings and a line here.
void APIModule::Init(module::Params& p) {
  s_.mode = p.GetString("mode");
  s_.db = p.GetString("db");
  s_.factoryID = p.GetString("factory-id");
  s_.serverAddresses = p.GetStrings("server-address", 0, 8);
  s_.address = p.GetString("address");
  s_.noTLS = p.GetBool("no-tls");
  s_.tlsDir = p.GetString("tls-dir");
  s_.senderConnectTimeout = p.GetUInt("sender-connect-timeout");
  s_.senderTrySendAllServers = p.GetBool("sender-try-send-all-servers");
  s_.senderSyncInterval = p.GetUInt("sender-sync-interval");
  s_.senderName = p.GetString("sender-name");
  s_.senderSN = p.GetString("sender-sn");
  s_.senderVersion = p.GetString("sender-version");
  s_.qrcodeGenerate = p.GetString("qrcode-generate");
  s_.qrcodeURL = p.GetString("qrcode-url");
  s_.qrcodeFormat = p.GetString("qrcode-format");
  s_.qrcodeSize = p.GetUInt("qrcode-size");
  s_.qrcodeSavePath = p.GetString("qrcode-save-path");
  s_.sendLastClosedZReportsLimit = p.GetUInt("send-last-closed-zreports-limit");
  s_.ackReceiptsLimit = p.GetUInt("ack-receipts-limit");
  s_.ackZReportsLimit = p.GetUInt("ack-zreports-limit");
  s_.cleanInterval = p.GetUInt("clean-interval");
  s_.apiCORSOrigin = p.GetString("api-cors-origin");
  s_.usbOffCmd = p.GetString("usb-off-cmd");
  s_.usbOnCmd = p.GetString("usb-on-cmd");
  s_.pcscdStopCmd = p.GetString("pcscd-stop-cmd");
  s_.pcscdStartCmd = p.GetString("pcscd-start-cmd");
  s_.sendFullReceiptFilesCountLimit = p.GetUInt("send-full-receipt-files-count-limit");
  s_.sendReceiptFilesCountLimit = p.GetUInt("send-receipt-files-count-limit");
  s_.sendZReportFilesCountLimit = p.GetUInt("send-zreport-files-count-limit");
  s_.connectUnknownJavacard = p.GetBool("connect-unknown-javacard");
  s_.disableDeselectApplet = p.GetBool("disable-deselect-applet");
  s_.promiscuousMode = p.GetBool("promiscuous-mode");
  s_.adaptISO7816T0Protocol = p.GetBool("adapt-iso7816-t0-protocol");
  s_.fixIssueWhenReceiptCountMismatch = p.GetBool("fix-issue-when-receipt-count-mismatch");
  s_.fixIssueWhenDupReceiptRemainsUnsent = p.GetBool("fix-issue-when-dup-receipt-remains-unsent");
  s_.simulateFullReceiptRegisterError = p.GetBool("simulate-full-receipt-register-error");
  s_.enableRegisterReceipt3Step = p.GetBool("enable-register-receipt-3step");
}

namespace {

// The machine's serial: HMAC-SHA256 over "Varkoll" keyed with the first line of the
// machine identity, in lower-case hexadecimal.
errors::Result<std::string> MachineSerial(const std::string& machineIDPath) {
  std::ifstream f(machineIDPath);
  // A failed ifstream open may leave errno at zero; ENOENT is reported in that case.
  if (!f) return tl::unexpected(errors::FromErrno(errno ? errno : ENOENT, "open", machineIDPath));
  std::string id;
  // Only the first line keys the HMAC, so a trailing newline in the file does not change the
  // serial.
  std::getline(f, id);
  static constexpr char kText[] = "Varkoll";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length excludes the terminating zero of kText, so exactly its seven characters are signed.
  // n receives the digest length, 32 for SHA-256, which gives 64 hex digits.
  if (HMAC(EVP_sha256(), id.data(), int(id.size()), reinterpret_cast<const unsigned char*>(kText),
           sizeof kText - 1, mac, &n) == nullptr)
    return tl::unexpected(errors::New("HMAC-SHA256 failed"));
  return hex::Encode(std::span<const uint8_t>(mac, n));
}

std::optional<codec::message::message5::SenderInfo> SenderInfoOf(const APISettings& s) {
  // Sender info is sent only when name, serial and version are all set; one empty value drops all
  // three.
  if (s.senderName.empty() || s.senderSN.empty() || s.senderVersion.empty()) return std::nullopt;
  codec::message::message5::SenderInfo info;
  info.Name = s.senderName;
  info.SN = s.senderSN;
  info.Version = s.senderVersion;
  return info;
}

bytes::View AsBytes(const bytes::Bytes& b) { return b; }

// Ends both loops once stop is set: each finishes the pass it is in and ends at its next
// wake-up. The wake-ups are handed over by threads of their own, since a trigger's hand-over
// waits for a loop that may already have ended on its own pause.
void EndLoops(std::atomic<bool>& stop, const std::shared_ptr<api::SyncTrigger>& sync, std::thread& syncLoop,
              const std::shared_ptr<api::CleanTrigger>& clean, std::thread& cleanLoop) {
  // The flag is set before any wake-up, so a loop that wakes sees it and ends instead of starting
  // another pass.
  stop = true;
  // A sync wake-up is handed over only when none is pending already.
  if (!sync->Pending()) std::thread([sync] { sync->Put(); }).detach();
  std::thread([clean] { clean->Hand(); }).detach();
  // The joins come after both hand-over threads are started, so neither join waits on a loop that
  // nothing will wake.
  syncLoop.join();
  cleanLoop.join();
}

}  // namespace

module::RunResult APIModule::Run() {
  // Any other mode returns a default RunResult without touching the service.
  if (s_.mode != "api") return {};
  logger::Infof("Version: %v", build_info::Version());
  logger::Infof("Commit: %v", build_info::Commit());

  std::string serial;
  // A missing serial is only a warning: serial stays empty and is still passed to the sender.
  if (auto sn = MachineSerial(kMachineIDPath)) {
    serial = *sn;
    logger::Infof("SN: %v", serial);
  } else {
    logger::Warnf("failed to get serial number: %+v", sn.error());
  }

  // These process-wide switches are set before the sender and the Api are created below.
  terminal::ConnectUnknownJavacard = s_.connectUnknownJavacard;
  terminal::DisableDeselectApplet = s_.disableDeselectApplet;
  terminal::PromiscuousMode = s_.promiscuousMode;
  smartcard::AdaptISO7816T0Protocol = s_.adaptISO7816T0Protocol;
  terminal::USBPowerControl = usbcontrol::NewUSBControl(s_.usbOffCmd, s_.usbOnCmd);
  if (s_.connectUnknownJavacard) logger::Debugf("connect unknown javacard mode");
  if (s_.disableDeselectApplet) logger::Debugf("delesect applet mode is off");
  if (s_.promiscuousMode) logger::Debugf("promiscuous mode mode");
  if (s_.fixIssueWhenReceiptCountMismatch) logger::Debugf("fix-issue-when-receipt-count-mismatch mode is on");
  if (s_.fixIssueWhenDupReceiptRemainsUnsent)
    logger::Debugf("fix-issue-when-dup-receipt-remains-unsent mode is on");
  if (s_.simulateFullReceiptRegisterError) logger::Debugf("simulate-full-receipt-register-error mode is on");
  if (s_.enableRegisterReceipt3Step) logger::Debugf("enable-register-receipt-3step mode is on");

  auto db = storage::NewKeyValueStorage(s_.db);
  // Fatalf ends the process with status 1, so the lines after each such check may dereference the
  // result.
  if (!db) logger::Fatalf("failed to open db: %+v", db.error());
  // Full receipts that a former run could not store wait beside the store file.
  auto spool = std::make_shared<api::ReceiptSpool>(api::ReceiptSpool::FolderOf(s_.db));
  // Spooled receipts are flushed into the store before anything else uses it. Those that still
  // fail stay in the folder and are counted.
  spool->Flush(**db);
  if (size_t left = spool->Count(); left > 0)
    logger::Warnf("%v unsaved receipts still wait in %v", left, spool->folder());

  logger::Infof("Registered server addresses: ");
  for (size_t i = 0; i < s_.serverAddresses.size(); ++i)
    logger::Infof("    %2v: %s", i, s_.serverAddresses[i]);

  auto sender = sender::NewTCPSender(s_.serverAddresses, std::chrono::seconds(s_.senderConnectTimeout), *db,
                                     s_.sendFullReceiptFilesCountLimit, s_.sendReceiptFilesCountLimit,
                                     s_.sendZReportFilesCountLimit, serial, SenderInfoOf(s_));
  if (!sender) logger::Fatalf("failed to create sender: %+v", sender.error());

  auto qr = codec::qrcode::NewGenerator(s_.qrcodeGenerate == "yes", s_.qrcodeURL, s_.qrcodeFormat,
                                        s_.qrcodeSize, s_.qrcodeSavePath);
  if (!qr) logger::Fatalf("failed to create qrcode generator: %+v", qr.error());

  auto factoryID = codec::NewFactoryID2(s_.factoryID);
  if (!factoryID) logger::Fatalf("bad factory id: %+v", factoryID.error());

  auto startSync = std::make_shared<api::SyncTrigger>();
  auto startClean = std::make_shared<api::CleanTrigger>();

  api::ApiSettings as;
  as.appVersion = build_info::Version();
  as.factoryID = *factoryID;
  as.db = *db;
  // The generator moves into a shared pointer to const, so the Api only reads it.
  as.qrcodeGenerator = std::shared_ptr<const codec::qrcode::Generator>(std::move(*qr));
  as.sendLastClosedZReportsLimit = s_.sendLastClosedZReportsLimit;
  as.startSync = startSync;
  // The same sender object serves as both stats reporter and fiscal sign verifier.
  as.senderStatsReporter = *sender;
  as.ackReceiptsLimit = s_.ackReceiptsLimit;
  as.ackZReportsLimit = s_.ackZReportsLimit;
  as.startClean = startClean;
  as.fixIssueWhenReceiptCountMismatch = s_.fixIssueWhenReceiptCountMismatch;
  as.fixIssueWhenDupReceiptRemainsUnsent = s_.fixIssueWhenDupReceiptRemainsUnsent;
  as.simulateRegisterError = s_.simulateFullReceiptRegisterError;
  as.fiscalSignVerifier = *sender;
  as.enableRegisterReceipt3Step = s_.enableRegisterReceipt3Step;
  as.receiptSpool = spool;
  auto a = api::NewApi(std::move(as));
  if (!a) logger::Fatalf("failed to create api: %+v", a.error());
  std::shared_ptr<api::Api> service = std::move(*a);

  std::shared_ptr<sender::tcpSender> snd = *sender;
  bool tryAll = s_.senderTrySendAllServers;
  api::SyncSteps steps;
  // The sync step collects the Message of each entry Sync returns. It holds its own reference to
  // the sender, so the sender lives as long as steps does.
  steps.sync = [snd, tryAll] {
    std::vector<std::string> notices;
    for (const auto& l : snd->Sync(tryAll)) notices.push_back(l.Message);
    return notices;
  };
  steps.ack = [service](dto::AckReply& reply) { return api::AckReceivedFiles(*service, reply); };
  // The loops run until a stop signal ends the service (see EndLoops).
  std::atomic<bool> stopLoops{false};
  // Both loops get references into the service and triggers and a pointer to stopLoops. All of
  // these outlive the threads, because EndLoops joins them before Run returns.
  std::thread syncLoop(api::SyncLoop, std::ref(*service), steps, std::chrono::seconds(s_.senderSyncInterval),
                       std::ref(*startSync), &stopLoops);
  std::shared_ptr<storage::DB> store = *db;
  std::thread cleanLoop(
      api::CleanLoop, [store] { return store->Clean(); }, std::chrono::hours(s_.cleanInterval),
      std::ref(*startClean), &stopLoops);
  // The clean lambda keeps its own store reference; dropping this local one leaves db and the
  // lambda as the store's owners.
  store.reset();

  api::Dispatcher dispatcher;
  api::RegisterMethods(dispatcher, *service);

  api::HTTPSettings hs;
  hs.address = s_.address;
  hs.tls = !s_.noTLS;
  hs.corsOrigin = s_.apiCORSOrigin;
  hs.clientCommonName = s_.factoryID;
  auto server = api::Listen(hs, dispatcher);
  if (!server) logger::Fatalf("failed to listen network: %+v", server.error());
  logger::Infof("Listening on %v", s_.address);

  // The failure text follows the scheme actually served, so the message tells HTTP from HTTPS.
  const char* failure = "failed to serve http: %+v";
  if (s_.noTLS) {
    // The warning is written three times so it stands out in the log.
    for (int i = 0; i < 3; ++i) logger::Warnf("WARNING: TLS is disabled");
  } else {
    failure = "failed to serve https: %+v";
    auto tls = tlsmanager::NewTLSManager(s_.tlsDir);
    if (!tls) logger::Fatalf("failed to create storage: %+v", tls.error());
    auto pair = (*tls)->GetServerX509KeyPair();
    if (!pair) logger::Fatalf("failed to get server keypair: %+v", pair.error());
    auto root = (*tls)->GetRootCertPEM();
    if (!root) logger::Fatalf("failed to get root certificate: %+v", root.error());
    if (errors::Error err = (*server)->UseTLS(*pair, AsBytes(*root))) logger::Fatalf(failure, err);
  }

  // SIGINT or SIGTERM stops the listener; the service then ends its loops and closes the
  // store before the process ends. A second signal ends the process at once.
  StopSignal stopSignal;
  if (!stopSignal.ok()) logger::Warnf("cannot watch for stop signals: the service stops only when killed");
  std::atomic<bool> stopping{false};
  std::promise<void> servedPromise;
  std::future<void> servedFuture = servedPromise.get_future();
  // Captures by reference; everything it touches lives in Run until watcher.join below.
  std::thread watcher([&] {
    if (int sig = stopSignal.Wait()) {
      stopping = true;
      logger::Infof("got signal %v, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
      (*server)->Stop();
      // The listener ends at once; a connection kept alive ends when its client closes it or
      // its idle time runs out.
      if (servedFuture.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        logger::Infof("waiting for open connections to end (another signal ends the service at once)");
    }
  });
  errors::Error served = (*server)->Serve();
  // Serve returning without a stop request is fatal; when Serve gives no error, "server closed" is
  // reported.
  if (!stopping) logger::Fatalf(failure, served ? served : errors::New("server closed"));
  // Readying the future ends the watcher's two-second wait early.
  servedPromise.set_value();
  watcher.join();
  // The watcher has returned, so this thread takes the stop signals again and a second signal now
  // ends the process.
  stopSignal.Unblock();

  EndLoops(stopLoops, startSync, syncLoop, startClean, cleanLoop);
  // The weak reference shows afterwards whether dropping every owner below really closed the
  // store.
  std::weak_ptr<storage::DB> watchStore = *db;
  // The server, service, sender step, sender and db are released only after both loops have ended.
  // steps is cleared because its lambdas hold references to the service and the sender.
  server->reset();
  service.reset();
  snd.reset();
  steps = {};
  sender->reset();
  db->reset();
  if (watchStore.expired()) logger::Infof("the store is closed");
  logger::Infof("stopped");
  // Handled, exit, and no error, as opposed to the error that NotBuilt returns.
  return {true, true, nullptr};
}

}  // namespace varkoll::mods
