// The test server's TCP side: one protocol-5 request per connection, at most one framed
// reply, then close. Each connection has a handler thread and a reader thread joined by a
// result slot; the handler gives the reader the whole-request window, and when it ends
// shuts the socket down and waits for the reader before the descriptor is closed, so a late
// status code can never land on a connection that reuses the descriptor number.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "codec/message/message.h"
#include "codec/message/message5/message5.h"
#include "errors/errors.h"
#include "netio/netio.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/registry.h"

namespace varkoll::test_receipt_server {

// Bodies of a request frame longer than this are refused before they are read.
inline constexpr int64_t kMaxRequestBody = 131072;
inline constexpr size_t kMaxRequestFiles = 64;
inline constexpr size_t kDefaultMaxConnections = 256;

// The error's plain text after its last ":" when it has one, else the whole text.
std::string getLastErrorMessage(const errors::Error& err);

struct GeneratedKey {
  bytes::Bytes key;
  VerifierPtr verifier;
  bytes::Bytes seed;
};
tl::expected<GeneratedKey, errors::Error> GetDHKey(const KeyService& keySrv, const codec::TerminalID& terminalID,
                                                   const std::string& publicKey, int32_t keyAlgID,
                                                   const std::string& serverKeyID);

class Server {
 public:
  using Request = codec::message::message5::Request;
  using Response = codec::message::message5::Response;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address (port 0: one the system picks) and gives the bound port.
  tl::expected<uint16_t, errors::Error> Listen();
  // Accepts until Shutdown; an error only when Listen has not succeeded.
  errors::Error Serve();
  // Listen, then Serve.
  errors::Error ListenAndServe();
  // Closes the listener, shuts the open connections down and waits for their threads.
  void Shutdown();

  // One request frame read from stream and decoded: the request, or the status code to
  // answer with (none: the connection closes unanswered); timedOut when the read ran out of
  // time. Every problem is logged with remote.
  struct ReadOutcome {
    std::optional<Request> request;
    std::optional<uint8_t> status;
    bool timedOut = false;
  };
  ReadOutcome readRequestFrom(codec::Reader& stream, const std::string& remote) const;

  // The reply to a request that was read well; an error means no reply.
  tl::expected<Response, errors::Error> handleRequest(const Request& req) const;
  tl::expected<Response, errors::Error> processQuery(const Request& req, const std::string& publicKey,
                                                     int32_t keyAlgID, const std::string& serverKeyID) const;

  const std::string& Address() const { return addr; }

 private:
  friend tl::expected<std::unique_ptr<Server>, errors::Error> NewServer(
      const std::string&, std::chrono::nanoseconds, int32_t, std::shared_ptr<Storage>, std::shared_ptr<KeyService>,
      std::shared_ptr<Sender>, const std::string&, std::shared_ptr<StatService>, std::map<uint16_t, std::string>,
      bool, bool, bool, size_t);
  Server() = default;

  struct Connection;
  void handle(std::shared_ptr<Connection> c);
  void readRequest(Connection& c);
  void finished(const std::shared_ptr<Connection>& c);

  std::string addr;
  std::chrono::nanoseconds idleTimeout{0};
  int32_t limitReadBytes = 0;
  std::shared_ptr<KeyService> keySrv;
  std::shared_ptr<Storage> store;
  std::shared_ptr<Sender> senderSrv;
  std::shared_ptr<StatService> statService;
  std::string tmpDir;
  bool replyLocked = false, replyError = false, rejectReceipt = false;
  std::map<uint16_t, std::string> clients;
  netio::Listener listener;
  size_t maxConnections_ = kDefaultMaxConnections;

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Connection>> open_;
  std::map<Connection*, std::thread> threads_;
  std::vector<std::thread> done_;  // threads of ended connections, joined by the accept loop
  bool stopping_ = false;
};

// Checks the arguments in order (address, idle time of at least one second, key service,
// sender, receipts directory, registry, statistics service); maxConnections bounds the
// connections served at once.
tl::expected<std::unique_ptr<Server>, errors::Error> NewServer(
    const std::string& addr, std::chrono::nanoseconds idleTimeout, int32_t limitReadBytes,
    std::shared_ptr<Storage> store, std::shared_ptr<KeyService> keySrv, std::shared_ptr<Sender> senderSrv,
    const std::string& tmpDir, std::shared_ptr<StatService> statService, std::map<uint16_t, std::string> clients,
    bool replyLocked, bool replyError, bool rejectReceipt, size_t maxConnections = kDefaultMaxConnections);

// A Response that carries only a status code, framed (version 5, tag 0x8B).
tl::expected<bytes::Bytes, errors::Error> StatusFrame(uint8_t status);
// Frames an encoded response body.
tl::expected<bytes::Bytes, errors::Error> ResponseFrame(const codec::message::message5::Response& r,
                                                        codec::message::Message* framed = nullptr);

}  // namespace varkoll::test_receipt_server
