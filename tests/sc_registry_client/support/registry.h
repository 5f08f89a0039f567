// Test support: a throwaway certificate set made with the openssl command at run time, and
// a stand-in for the remote card registry (a TLS server on 127.0.0.1 that requires a client
// certificate from the test root and speaks the card record stream).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sc_registry_client/gob/gob.h"

namespace varkoll::testing {

// PEM texts of one certificate and its key.
struct CertKey {
  std::string cert, key;
};

// A root, and certificates issued by it (or by a second, foreign root).
class TestPKI {
 public:
  TestPKI();
  ~TestPKI();
  CertKey root;
  CertKey foreignRoot;
  // Valid for IP:127.0.0.1 and DNS:localhost, subject "CN=registry,O=Varkoll Test".
  CertKey server;
  // Valid only for DNS:other.example.
  CertKey otherHost;
  // Valid for 127.0.0.1, issued by the foreign root.
  CertKey foreignServer;
  // RSA key in a PKCS#1 block, subject "CN=terminal,O=Varkoll Test".
  CertKey client;

 private:
  CertKey Issue(const std::string& name, const std::string& subject, const std::string& san,
                const std::string& ca, bool rsa);
  std::string dir_;
};

// The records of the registry exchange.
extern const sc_registry_client::gob::Type kCardRequest;
extern const sc_registry_client::gob::Type kCardResponse;

// One accepted connection, seen from the registry.
class RegistrySession {
 public:
  explicit RegistrySession(SSL* ssl);
  // Sends one request and reads its response; false when the client did not answer.
  bool Ask(bool atr, const std::vector<uint8_t>& command, sc_registry_client::gob::Record* response);
  // The subject of the client certificate.
  std::string ClientSubject() const;
  SSL* ssl() const { return ssl_; }

 private:
  class Stream : public sc_registry_client::gob::Reader, public sc_registry_client::gob::Writer {
   public:
    explicit Stream(SSL* ssl) : ssl_(ssl) {}
    tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) override;
    errors::Error Write(bytes::View data) override;

   private:
    SSL* ssl_;
  };
  SSL* ssl_;
  Stream stream_;
  sc_registry_client::gob::Encoder enc_;
  sc_registry_client::gob::Decoder dec_;
};

// Accepts connections one after another and runs the script on each; when the script
// returns, the registry ends the stream (TLS close, then the socket).
class RegistryStandIn {
 public:
  using Script = std::function<void(RegistrySession&, int index)>;
  RegistryStandIn(const CertKey& server, const std::string& clientRoot, Script script);
  ~RegistryStandIn();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Waits until n connections have been handled (handshake done or failed).
  void WaitFor(int n);
  int Handshakes() const { return handshakes_; }
  int Failures() const { return failures_; }

 private:
  void Loop();
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  Script script_;
  std::atomic<int> handled_{0}, handshakes_{0}, failures_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varkoll::testing
