/*
 * Declares the settings and the module of the API service. Init fills an APISettings from the
 * command parameters, Run reads it back, and settings() exposes the same values read-only.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/module.h"

namespace varkoll::mods {

// The settings of the cash-register API service, as its Init reads them.
struct APISettings {
  std::string mode;
  std::string db;
  std::string factoryID;
  std::vector<std::string> serverAddresses;
  std::string address;
  // When true, the listener serves plain HTTP and Run logs a warning three times.
  bool noTLS = false;
  std::string tlsDir;
  // Seconds, turned into std::chrono::seconds by Run.
  uint32_t senderConnectTimeout = 0;
  bool senderTrySendAllServers = false;
  // Seconds between sync passes.
  uint32_t senderSyncInterval = 0;
  std::string senderName;
  std::string senderSN;
  std::string senderVersion;
  // Only the exact text "yes" turns QR generation on.
  std::string qrcodeGenerate;
  std::string qrcodeURL;
  std::string qrcodeFormat;
  uint32_t qrcodeSize = 0;
  std::string qrcodeSavePath;
  uint32_t sendLastClosedZReportsLimit = 0;
  uint32_t ackReceiptsLimit = 0;
  uint32_t ackZReportsLimit = 0;
  // Hours between store cleanups.
  uint32_t cleanInterval = 0;
  std::string apiCORSOrigin;
  std::string usbOffCmd;
  std::string usbOnCmd;
  std::string pcscdStopCmd;
  std::string pcscdStartCmd;
  uint32_t sendFullReceiptFilesCountLimit = 0;
  uint32_t sendReceiptFilesCountLimit = 0;
  uint32_t sendZReportFilesCountLimit = 0;
  bool connectUnknownJavacard = false;
  bool disableDeselectApplet = false;
  bool promiscuousMode = false;
  bool adaptISO7816T0Protocol = false;
  bool fixIssueWhenReceiptCountMismatch = false;
  bool fixIssueWhenDupReceiptRemainsUnsent = false;
  bool simulateFullReceiptRegisterError = false;
  bool enableRegisterReceipt3Step = false;
};

// The cash-register API service (mode "api").
class APIModule : public module::Module {
 public:
  void Init(module::Params& params) override;
  module::RunResult Run() override;
  const APISettings& settings() const { return s_; }

 private:
  APISettings s_;
};

}  // namespace varkoll::mods
