// A fiscal server for tests: listens on 127.0.0.1, takes one request per connection and
// answers it as the test scripts it, including the ways a real server can break the
// exchange. Every connection and every decoded request is recorded in arrival order.
//
//   auto srv = fiscalserver::FiscalServer::Start();
//   srv->Push({.StatusCode = 2, .Notice = "later"});     // the next connection's answer
//   ... the code under test dials srv->Address() ...
//   srv->Stop();                                         // also done by the destructor
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes/bytes.h"
#include "codec/message/message.h"
#include "codec/message/message5/message5.h"
#include "errors/errors.h"
#include "fileio/fileio.h"
#include "netio/netio.h"

namespace varkoll::fiscalserver {

namespace m5 = codec::message::message5;

// How the answer to one connection goes wrong.
enum class Misbehaviour {
  kNone,
  kNeverAnswer,      // read the request, then stay silent until the client leaves
  kCloseAfter,       // send the first CloseAfterBytes bytes of the answer, then close
  kWrongVersion,     // the frame's version byte is 6
  kWrongTag,         // the answer's element tag is 0x8C
  kBadChecksum,      // the last checksum byte is flipped
  kFourByteLength,   // the length field has a fourth byte
  kHugeLengthStall,  // a length of 2,097,151, part of the body, then silence
  kCloseBeforeRead,  // close with a reset as the request starts to arrive, nothing read
};

struct Script {
  uint8_t StatusCode = m5::kReplyAccepted;
  uint8_t ReasonCode = 0;
  std::string Notice;
  // Changes the default acknowledgements (one per request file, in order: status 0, the
  // file's tag, header = terminal id + BCD8 of the tag's number); may drop, add or reorder.
  std::function<void(const m5::Request&, std::vector<m5::AckFile>&)> Acks;
  // Replaces the encoded reply body (the value of element 8B) when set.
  std::optional<bytes::Bytes> Body;
  Misbehaviour Fault = Misbehaviour::kNone;
  size_t CloseAfterBytes = 0;
  // Reads the request, then answers only after Release() (or Stop).
  bool Hold = false;
};

// Acknowledgements that an emulated drive takes: per file, in order, the file's tag; header =
// the terminal id (8 bytes) + the BCD8 of the receipt sequence number (full receipts and
// receipts) or of the Z-report number, read from the file's own header; body = the server
// acknowledgement message under the shared key (the Z-report form from applet version 0321 on).
// Files of other types keep the default acknowledgement.
struct DriveAckOptions {
  bytes::Bytes SharedKey = bytes::Bytes(16, 0x5A);  // the emulator's key without a card key
  // The status of each file's acknowledgement; accepted when unset.
  std::function<uint8_t(const m5::File&)> Status;
  // Flips one byte of every acknowledgement message (the drive refuses it with 901D).
  bool CorruptBody = false;
};
std::function<void(const m5::Request&, std::vector<m5::AckFile>&)> DriveAcks(DriveAckOptions o = {});
// The drive's number of a file (receipt sequence number or Z-report number); none for other
// types or a header that does not decode.
std::optional<uint64_t> FileNumber(const m5::File& file);

// Scripts in short.
Script Reply(uint8_t statusCode, std::string notice = "", uint8_t reasonCode = 0);
Script Faulty(Misbehaviour fault, size_t closeAfterBytes = 0);
Script WithAcks(std::function<void(const m5::Request&, std::vector<m5::AckFile>&)> acks);
Script WithBody(bytes::Bytes body);

// What the server saw on one connection.
struct Connection {
  bool ReadRequest = false;            // a whole frame arrived
  codec::message::Message Frame;       // that frame
  std::optional<m5::Request> Request;  // decoded, when it decoded
  errors::Error Err;                   // why not (read, decode or answer failure)
};

// The default acknowledgement header of a request file.
bytes::Bytes DefaultAckHeader(const m5::Request& req, const m5::File& file);
// The default acknowledgements of a request.
std::vector<m5::AckFile> DefaultAcks(const m5::Request& req);
// The answer frame's wire bytes for a request under a script (no misbehaviour applied).
bytes::Bytes AnswerBytes(const m5::Request& req, const Script& script);

class FiscalServer {
 public:
  // Binds 127.0.0.1 on a port of its own and accepts on a thread.
  static std::unique_ptr<FiscalServer> Start();
  // The same on a given address ("127.0.0.1:port"); null when it cannot be bound.
  static std::unique_ptr<FiscalServer> Start(const std::string& address);
  ~FiscalServer();
  FiscalServer(const FiscalServer&) = delete;
  FiscalServer& operator=(const FiscalServer&) = delete;

  const std::string& Address() const { return address_; }
  // The script of connections that find no pushed one.
  void SetDefault(Script s);
  // The script of the next connection not yet scripted.
  void Push(Script s);

  std::vector<Connection> Connections() const;
  // Waits until n connections are finished (answered, failed or left by the client).
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until n requests have been read whole (the answer may still be pending).
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Lets one held connection answer (a later held one waits for a later Release).
  void Release();
  // Waits until n connections have been held (read and waiting for Release).
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Stops accepting, ends a connection in progress and joins the thread.
  void Stop();

 private:
  FiscalServer() = default;
  void Loop();
  void Serve(fileio::Fd conn, const Script& script);
  // Waits for the client to leave or the server to stop.
  void WaitGone(int fd);
  Script NextScript();

  netio::Listener listener_;
  std::string address_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Script> scripts_;
  Script default_;
  std::vector<Connection> conns_;
  size_t requests_ = 0;
  size_t held_ = 0, released_ = 0;
  bool stopped_ = false;
};

// An address where nothing listens: bound, then closed.
std::string RefusedAddress();

// A port where a connect neither succeeds nor fails: a listener with backlog 0 whose queue
// is full, so that later SYNs are dropped and only the client's time-out ends the connect.
class SilentPort {
 public:
  static std::unique_ptr<SilentPort> Open();
  const std::string& Address() const { return listener_.Address(); }

 private:
  netio::Listener listener_;
  std::vector<fileio::Fd> queued_;
};

}  // namespace varkoll::fiscalserver
