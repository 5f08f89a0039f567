// Package tlsclient: the TLS connection to the remote card registry. The client shows its
// own certificate and trusts only the root it is given: the registry's certificate must
// chain to that root and name the host (DNS name or IP address) that was dialled.
//
//   auto pair = tlsclient::X509KeyPair(certPEM, keyPEM);
//   auto config = tlsclient::NewConfig(*pair, rootPEM);
//   auto conn = tlsclient::Dial("10.0.0.5:8443", *config);   // TCP keep-alive, handshake
//   gob::Decoder dec(**conn);
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "fileio/fileio.h"
#include "netio/netio.h"
#include "openssl/openssl.h"
#include "sc_registry_client/gob/gob.h"

namespace varkoll::sc_registry_client::tlsclient {

// Seconds of silence before the first keep-alive probe and between probes, so that a
// registry that vanished does not hold the connection (and the card) for ever.
inline constexpr int kKeepAliveSeconds = 15;

// A client certificate (with any chain certificates after it) and its private key.
struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// Parses the PEM texts; the key must belong to the first certificate. An encrypted key is
// refused (no password is asked for).
tl::expected<KeyPair, errors::Error> X509KeyPair(bytes::View certPEM, bytes::View keyPEM);

// TLS client settings: the key pair as the one client certificate and the certificates of
// rootPEM as the only trust anchors. Text that holds no parsable certificate leaves no
// anchor, so that every connection then fails its verification.
class Config {
 public:
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  friend tl::expected<Config, errors::Error> NewConfig(const KeyPair& pair, bytes::View rootPEM);
  std::shared_ptr<SSL_CTX> ctx_;
};

tl::expected<Config, errors::Error> NewConfig(const KeyPair& pair, bytes::View rootPEM);

// One established TLS connection.
class Conn final : public gob::ReadWriter {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ErrEOF when the peer has ended the stream.
  tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) override;
  errors::Error Write(bytes::View data) override;
  // Sends the TLS close and closes the socket; later calls do nothing.
  void Close();

  // The subject of every certificate the registry presented, in order, as RFC 2253 text
  // ("CN=registry,O=Example").
  std::vector<std::string> PeerSubjects() const;
  bool HandshakeComplete() const;
  // Whether the application protocol was offered by both sides; true when none was
  // negotiated, which is always the case here.
  bool NegotiatedProtocolIsMutual() const { return true; }
  // The socket, for its options.
  int fd() const { return fd_.Get(); }

 private:
  friend tl::expected<std::unique_ptr<Conn>, errors::Error> Dial(std::string_view address,
                                                                 const Config& config);
  Conn(fileio::Fd fd, openssl::SSLPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  fileio::Fd fd_;
  openssl::SSLPtr ssl_;  // freed before the socket it uses is closed
};

// Connects to "host:port" ("[v6addr]:port" for IPv6) and makes the handshake.
tl::expected<std::unique_ptr<Conn>, errors::Error> Dial(std::string_view address, const Config& config);

}  // namespace varkoll::sc_registry_client::tlsclient
