#include "mods/api.h"

#include "mods/not_built.h"

namespace varkoll::mods {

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

module::RunResult APIModule::Run() {
  if (s_.mode != "api") return {};
  return NotBuilt("the api mode");
}

}  // namespace varkoll::mods
