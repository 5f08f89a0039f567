/*
 * Declares every command-line and configuration parameter with its default and help text, in the
 * order the calls run. Calls that end in two extra strings pass a config-file section and key for
 * that parameter. The others take only a name, a default and help. Main runs this before parsing,
 * so every name is known when the command line and the file are read.
 */
#include "app/app.h"

namespace varkoll::app {

void RegisterParams(module::MixedSourceParams& p) {
  p.AddBoolArg("version", false, "Show version");
  // Chooses among the modes listed in the help; util is the default.
  p.AddStringArg("mode", "util", "Run in mode (api, util, test-server)");
  p.AddString("address", "127.0.0.1:3448", "Listen IP:PORT in api mode", "api", "address");
  p.AddBoolArg("no-tls", false, "Disable TLS api");
  // A single dash sends the log to stdout instead of a file.
  p.AddStringArg("log", "varkoll.log", "Write log to stdout if '-' or file");
  // Levels run from 0 to 8, with 6, trace, as the default.
  p.AddUIntArg("log-level", 6,
               "Log level (0-panic, 1-fatal, 2-error, 3-warn, 4-info, 5-debug, 6-trace, 7-dump, 8-callreport)");
  p.AddString("db", "storage.db", "DB storage file path", "storage", "db");
  // Hours between clean runs of the store, 4 by default.
  p.AddUIntIni("clean-interval", 4, "Clean DB interval hours", "storage", "clean_interval");
  p.AddStringArg("test-server-address", "127.0.0.1:3447", "Listen IP:PORT in test-server mode");
  p.AddStringArg("test-server-receipts-dir", "receipts", "Test server receipts directory");
  p.AddStringArg("test-server-errors-dir", "errors", "Test server errors directory");
  p.AddBoolArg("test-server-reply-locked", false, "Test server reply state locked");
  p.AddBoolArg("test-server-reply-error", false, "Test server reply error");
  p.AddBoolArg("test-server-reject-receipt", false, "Test server reject receipt");
  // Empty selects the built-in test keys.
  p.AddStringArg("test-server-keys", "", "Test server key file (empty: built-in test keys)");
  // Only the ids 0, 1 and 2 are described; 0 is the default.
  p.AddIntArg("test-fiscal-drive-key-alg", 0,
              "Test fiscal drive key alg id (0 - SHA256withUZDST10922009a2, 1 - SHA256withECDSA256, 2 - "
              "SHA1withECDSA256)");
  p.AddString("factory-id", "", "Smartcard factory id", "smartcard", "factory_id");
  p.AddStringArg("op", "", "Operation (list, tls-root, tls-server, tls-client, remote-terminal)");
  // The config path is itself a parameter, and Main passes its name, "config", to Parse.
  p.AddStringArg("config", "config.ini", "Configuration file path");
  p.AddStringArg("tls-dir", "tls", "TLS Keys directory");
  p.AddStringArg("tls-cn", "", "Common Name field of TLS Certificate");
  p.AddString("tls-o", "", "Organization field of TLS Certificate", "tls", "o");
  p.AddIntArg("tls-years", 0, "TLS Certificate expiration");
  p.AddString("tls-san-domain", "", "SubjectAltName DNS field of TLS Certificate", "tls", "san.domain");
  p.AddString("tls-san-ip", "", "SubjectAltName IP field of TLS Certificate", "tls", "san.ip");
  p.AddStringArg("tls-client-pfx", "", "TLS Client PFX save file path");
  p.AddStringArg("registry-addr", "", "Remote Registry Address (IP:port) when mode=util op=remote-terminal");
  p.AddStringArg("registry-key", "", "Remote Registry Flash key");
  // Server addresses for the sender, empty by default.
  p.AddStringIni("server-address", "", "Server addresses", "server", "address");
  // In seconds, unlike clean-interval, which is in hours.
  p.AddUIntIni("sender-connect-timeout", 5, "Sender connection timeout (seconds)", "sender", "connect_timeout");
  p.AddBoolIni("sender-try-send-all-servers", true, "Try send to all servers at a sync time", "sender",
               "send_all_servers");
  p.AddUIntIni("sender-sync-interval", 30, "Sender sync interval (seconds)", "sender", "sync_interval");
  p.AddUIntIni("send-full-receipt-files-count-limit", 32, "Sender send full receipt files count limit", "sender",
               "send_full_receipt_files_count_limit");
  p.AddUIntIni("send-receipt-files-count-limit", 16, "Sender send receipt files count limit", "sender",
               "send_receipt_files_count_limit");
  // The flag name and the file key differ: the file uses send_full_zreport_files_count_limit.
  p.AddUIntIni("send-zreport-files-count-limit", 13, "Sender send zreport files count limit", "sender",
               "send_full_zreport_files_count_limit");
  p.AddStringIni("sender-name", "", "Sender info Name field", "sender", "name");
  p.AddStringIni("sender-sn", "", "Sender info SN field", "sender", "sn");
  p.AddStringIni("sender-version", "", "Sender info Version field", "sender", "version");
  p.AddStringIni("qrcode-generate", "no", "Generate QR-code in response (yes/no)", "qrcode", "generate");
  p.AddStringIni("qrcode-url", "", "QR-code URL", "qrcode", "url");
  p.AddStringIni("qrcode-format", "bmp", "QR-code image format", "qrcode", "format");
  p.AddUIntIni("qrcode-size", 100, "QR-code image size", "qrcode", "size");
  p.AddStringIni("qrcode-save-path", "", "If set, saves QR-code image as file", "qrcode", "save_path");
  // Read from the sender section under the key send_last_closed_zreports, with 3 as the default.
  p.AddUIntIni("send-last-closed-zreports-limit", 3, "Send last closed zreports count at once", "sender",
               "send_last_closed_zreports");
  // Per-call caps on acknowledged files: 32 receipts and 16 Z-reports by default.
  p.AddUIntIni("ack-receipts-limit", 32, "Ack receipt files limit per one Ack call", "api", "ack_receipts_limit");
  p.AddUIntIni("ack-zreports-limit", 16, "Ack zreport files limit per one Ack call", "api", "ack_zreports_limit");
  p.AddStringIni("api-cors-origin", "", "API CORS origin", "api", "cors_origin");
  // The USB power and PC/SC daemon commands are empty by default.
  p.AddStringIni("usb-off-cmd", "", "USB device power off command", "usbcontrol", "off_cmd");
  p.AddStringIni("usb-on-cmd", "", "USB device power on command", "usbcontrol", "on_cmd");
  p.AddStringIni("pcscd-stop-cmd", "", "PCSCD stop command", "pcscdcontrol", "stop_cmd");
  p.AddStringIni("pcscd-start-cmd", "", "PCSCD start command", "pcscdcontrol", "start_cmd");
  p.AddBoolArg("connect-unknown-javacard", false, "Connect unknown javacard mode");
  p.AddBool("disable-deselect-applet", false, "Disable deselect applet after instruction call", "smartcard",
            "disable_deselect_applet");
  p.AddBoolArg("promiscuous-mode", false, "Factory ID (CPLC) promiscuous mode");
  p.AddBoolArg("adapt-iso7816-t0-protocol", false, "Adapt to ISO7816 T=0 smartcard protocol");
  // Both fix switches are on unless the config file turns them off.
  p.AddBoolIni("fix-issue-when-receipt-count-mismatch", true,
               "Call RescanReceipts after Ack if receipts count is not zero", "fix",
               "fix_issue_when_receipt_count_mismatch");
  p.AddBoolIni("fix-issue-when-dup-receipt-remains-unsent", true,
               "Call GetAndQueueReceiptsToSend after Ack if receipts count is not zero", "fix",
               "fix_issue_when_dup_receipt_remains_unsent");
  // Command-line only, off by default.
  p.AddBoolArg("simulate-full-receipt-register-error", false, "Simulate error event when registering full receipt");
  // On by default; the help text limits it to drives where the feature is available.
  p.AddBoolIni("enable-register-receipt-3step", true, "Use Register Receipt in 3 steps if the feature is available",
               "feature", "enable_register_receipt_3step");
}

}  // namespace varkoll::app
