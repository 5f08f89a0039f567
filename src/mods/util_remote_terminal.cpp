/*
 * Lends every local smartcard to a remote card registry over TLS. Run reads the sealed access key
 * file and decrypts it with the password held in the last element of its path. From the client
 * certificate, client key and root certificate it builds one TLS client configuration.
 * terminal::Each then calls connectRemoteCard for each card, which dials the registry and serves
 * that card until Serve returns, so cards are served one after another.
 */
#include "mods/util_remote_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bytes/bytes.h"
#include "codec/factory_id.h"
#include "logger/logger.h"
#include "fileio/fileio.h"
#include "sc_registry_client/sc_registry_client.h"
#include "sc_registry_client/tlsclient/tlsclient.h"
#include "smartcard/smartcard.h"
#include "terminal/terminal.h"
#include "tlsmanager/akey.h"

namespace varkoll::mods {

namespace tlsclient = sc_registry_client::tlsclient;

namespace {

// Removes every trailing "/": "a/b//" becomes "a/b" and "///" becomes "".
std::string_view TrimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Reads the whole key file. Its path ends in the password, so failures name only the folder.
tl::expected<bytes::Bytes, errors::Error> ReadKeyFile(const std::string& path) {
  // Error texts use only the folder, so the password in the last path element does not appear in
  // them.
  const std::string shown = AccessKeyFolder(path);
  fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(errors::FromErrno(errno, "open", shown));
  bytes::Bytes data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errors::FromErrno(errno, "read", shown));
    // A read of 0 bytes is end of file. An empty file yields empty data, not an error.
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

// Serves one card to the registry over its own connection; failures are the card's alone.
void connectRemoteCard(const std::string& address, const tlsclient::Config& settings, smartcard::Card& card) {
  logger::Debugf("connecting %v", address);
  // A failed dial is only a warning: this card is skipped and Run goes on with the next card.
  auto conn = tlsclient::Dial(address, settings);
  if (!conn) {
    logger::Warnf("failed to connect card: %v", conn.error());
    return;
  }
  for (const std::string& subject : (*conn)->PeerSubjects()) logger::Infof("%v", subject);
  logger::Debugf("client: handshake: %v", (*conn)->HandshakeComplete());
  logger::Debugf("client: mutual: %v", (*conn)->NegotiatedProtocolIsMutual());
  logger::Debugf("providing card to %v", address);
  auto client = sc_registry_client::NewSmartcardRegistryClient(card, **conn);
  if (auto err = client->Serve()) logger::Warnf("error serving card: %v", err);
  (*conn)->Close();
}

}  // namespace

// Example: "/etc/vk/secret/" is trimmed to "/etc/vk/secret", the last "/" is at index 7, and
// "secret" is returned. "secret" with no "/" is returned whole.
std::string AccessKeyPassword(std::string_view keyPath) {
  std::string_view p = TrimTrailingSlashes(keyPath);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Example: "/etc/vk/secret" gives "/etc/vk", and "/secret" has its "/" at index 0 so it gives "/".
// A bare "secret" gives "", so no part of it is shown.
std::string AccessKeyFolder(std::string_view keyPath) {
  std::string_view p = TrimTrailingSlashes(keyPath);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

void UtilRemoteTerminalModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
  registryAddr_ = params.GetString("registry-addr");
  registryKeyPath_ = params.GetString("registry-key");
}

module::RunResult UtilRemoteTerminalModule::Run() {
  if (mode_ != "util" || op_ != "remote-terminal") return {};
  // A missing address or key path only logs a warning and reports the invocation as handled, with
  // exit set and no error.
  if (registryAddr_.empty()) {
    logger::Warn("remote registry address required");
    return {true, true, nullptr};
  }
  if (registryKeyPath_.empty()) {
    logger::Warn("remote registry flash key file path required");
    return {true, true, nullptr};
  }
  // Each step needs the previous result (sealed bytes, decrypted key, key pair, configuration),
  // and every failure among them is fatal.
  auto sealed = ReadKeyFile(registryKeyPath_);
  if (!sealed) logger::Fatalf("failed to read fkey file: %s", sealed.error().Text());
  auto key = tlsmanager::AKeyDecrypt(AccessKeyPassword(registryKeyPath_), *sealed);
  if (!key) logger::Fatalf("failed to open fkey file: %s", key.error().Text());
  auto pair = tlsclient::X509KeyPair(key->clientCert, key->clientKey);
  if (!pair) logger::Fatalf("failed to make tls certificate: %s", pair.error().Text());
  auto settings = tlsclient::NewConfig(*pair, key->rootCert);
  if (!settings) logger::Fatalf("failed to make tls certificate: %s", settings.error().Text());

  errors::Error err = terminal::Each(
      [&](smartcard::Reader&, smartcard::Card& card, const codec::FactoryID&) -> errors::Error {
        // The callback returns null even when connecting or serving fails, so one card's failure
        // does not stop Each from visiting the others.
        connectRemoteCard(registryAddr_, *settings, card);
        return nullptr;
      });
  if (err) logger::Fatalf("failed to list smartcards: %s", err.Text());
  return {true, true, nullptr};
}

}  // namespace varkoll::mods
