/*
 * Runs the test server's connections and builds its replies. The accept loop starts one handler
 * thread per accepted socket, up to maxConnections_. Each handler starts a reader thread that
 * reads and decodes one framed request, then waits on the connection's slot until the reader
 * delivers or the window ends. A decoded request goes to handleRequest, which looks the terminal
 * up in storage and then checks a fiscal-sign query, refuses a locked drive, or passes every file
 * to a MockDataProcessor. open_, threads_, done_ and stopping_ are guarded by mu_, and every
 * change to them is signalled on changed_.
 */
#include "test_receipt_server/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "codec/message/message.h"
#include "codec/tlv/tlv.h"
#include "errors/result.h"
#include "fileio/fileio.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "test_receipt_server/processor.h"

namespace varkoll::test_receipt_server {

namespace m5 = codec::message::message5;
namespace tlv = codec::tlv;
using codec::message::Message;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Sent both as ReasonCode and inside the Notice text of the locked reply.
constexpr uint8_t kLockedReason = 1;
// With replyError set, readRequestFrom puts this on a frame that was read well, so that frame gets
// the error path instead of being decoded.
const errors::Error ErrTestErrorCase = errors::New("TEST ERROR CASE");

// Trace level or above turns the compact one-line logs into full dumps of frames, TLV trees and
// requests.
bool Dumping() { return logger::GetLevel() >= logger::kTrace; }

// The connection as the codecs see it: the deadline slides to now plus the idle time before
// every read and write, and one read takes at most maxRead bytes.
class ConnStream final : public codec::Reader, public codec::Writer {
 public:
  ConnStream(int fd, std::chrono::nanoseconds idle, int32_t maxRead) : fd_(fd), idle_(idle), maxRead_(maxRead) {}
  codec::IOResult Read(std::span<uint8_t> p) override {
    // Zero or negative means no cap; with maxRead_ 512, a 4096-byte span is cut to its first 512
    // bytes for this call.
    if (maxRead_ > 0 && p.size() > static_cast<size_t>(maxRead_)) p = p.first(static_cast<size_t>(maxRead_));
    return netio::SocketReader(fd_, netio::After(idle_)).Read(p);
  }
  codec::IOResult Write(bytes::View p) override { return netio::SocketWriter(fd_, netio::After(idle_)).Write(p); }

 private:
  int fd_;
  std::chrono::nanoseconds idle_;
  int32_t maxRead_;
};

}  // namespace

// The part after the colon is returned as it is, with no trimming; a nil error gives an empty
// string.
std::string getLastErrorMessage(const errors::Error& err) {
  if (!err) return "";
  std::string text = err.Text();
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Encodes the body, wraps it with the version, response tag and body length, and writes the whole
// frame into a buffer. The Message is handed back through framed only after a successful write, so
// callers log exactly what was framed.
tl::expected<bytes::Bytes, errors::Error> ResponseFrame(const m5::Response& r, Message* framed) {
  VK_TRY_ASSIGN(auto body, r.Encode());
  Message m;
  m.Version = m5::kVersion;
  m.TlvTag = m5::kResponseTag;
  m.TlvSize = static_cast<int32_t>(body.size());
  m.TlvBody = std::move(body);
  codec::BufferWriter out;
  if (auto res = m.Write(out); res.err) return tl::unexpected(res.err);
  if (framed) *framed = std::move(m);
  return out.Take();
}

// No AckFiles are set, so the frame carries StatusInfo alone.
tl::expected<bytes::Bytes, errors::Error> StatusFrame(uint8_t status) {
  m5::Response r;
  r.StatusInfo.emplace();
  r.StatusInfo->StatusCode = status;
  return ResponseFrame(r);
}

// An empty public key means storage has none for the terminal and is reported as NotFound.
// Otherwise the key service's secret, verifier and seed are moved into GeneratedKey, with the
// secret becoming its key field.
tl::expected<GeneratedKey, errors::Error> GetDHKey(const KeyService& keySrv, const codec::TerminalID& terminalID,
                                                   const std::string& publicKey, int32_t keyAlgID,
                                                   const std::string& serverKeyID) {
  if (publicKey.empty()) {
    return tl::unexpected(errors::Wrapf(NotFound, "public key for terminal id %v not found in db", terminalID));
  }
  VK_TRY_ASSIGN(auto key, keySrv.GenerateDHKey(publicKey, keyAlgID, serverKeyID));
  return GeneratedKey{std::move(key.secret), std::move(key.verifier), std::move(key.seed)};
}

// --- construction --------------------------------------------------------------------------

tl::expected<std::unique_ptr<Server>, errors::Error> NewServer(
    const std::string& addr, std::chrono::nanoseconds idleTimeout, int32_t limitReadBytes,
    std::shared_ptr<Storage> store, std::shared_ptr<KeyService> keySrv, std::shared_ptr<Sender> senderSrv,
    const std::string& tmpDir, std::shared_ptr<StatService> statService, std::map<uint16_t, std::string> clients,
    bool replyLocked, bool replyError, bool rejectReceipt, size_t maxConnections) {
  using namespace std::chrono_literals;
  if (addr.empty()) return tl::unexpected(errors::New("invalid addr"));
  if (idleTimeout < 1s) {
    return tl::unexpected(errors::Errorf("invalid idle timeout %v, it should be higher %v", fmt::DurationText(idleTimeout),
                                         fmt::DurationText(1s)));
  }
  if (errors::IsNil(keySrv)) return tl::unexpected(errors::New("invalid key service instance"));
  if (errors::IsNil(senderSrv)) return tl::unexpected(errors::New("invalid senderSrv service instance"));
  if (tmpDir.empty()) return tl::unexpected(errors::New("invalid tmp dir"));
  if (errors::IsNil(store)) return tl::unexpected(errors::New("invalid storage service instance"));
  if (errors::IsNil(statService)) return tl::unexpected(errors::New("invalid stat service instance"));
  // The constructor is private, so make_unique cannot reach it; NewServer is a friend and calls
  // new directly.
  std::unique_ptr<Server> s(new Server());
  s->addr = addr;
  s->idleTimeout = idleTimeout;
  s->limitReadBytes = limitReadBytes;
  s->keySrv = std::move(keySrv);
  s->store = std::move(store);
  s->senderSrv = std::move(senderSrv);
  s->statService = std::move(statService);
  s->tmpDir = tmpDir;
  s->replyLocked = replyLocked;
  s->replyError = replyError;
  s->rejectReceipt = rejectReceipt;
  s->clients = std::move(clients);
  // A value of 0 is raised to 1; with 0, open_.size() < 0 could never hold and the accept loop
  // would wait forever.
  s->maxConnections_ = std::max<size_t>(maxConnections, 1);
  return s;
}

// Destruction blocks until every open connection's handler has finished.
Server::~Server() { Shutdown(); }

// --- accept loop ---------------------------------------------------------------------------

struct Server::Connection {
  fileio::Fd fd;
  std::string remote;
  std::mutex mu;
  std::condition_variable delivered;
  bool done = false;
  std::optional<Request> request;
  bool timedOut = false;  // the reader's read ran into the window's end
  std::atomic<bool> shut{false};
  // Orders Shut (from Shutdown or the accept loop) against the handler's close, so that a
  // late Shut never touches a descriptor number the system may have handed out again.
  std::mutex fdMu;

  // Ends both directions: a pending read returns and later writes fail; the descriptor
  // stays ours until the handler closes it.
  void Shut() {
    std::lock_guard lock(fdMu);
    // The exchange makes the first caller the only one to call shutdown. The Valid check skips a
    // descriptor that Close has already reset.
    if (!shut.exchange(true) && fd.Valid()) ::shutdown(fd.Get(), SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(fdMu);
    fd.Reset();
  }
  // done is set under mu and is what the handler's wait tests, so request and timedOut are in
  // place before the handler can see done.
  void Deliver(std::optional<Request> r, bool timeout = false) {
    std::lock_guard lock(mu);
    request = std::move(r);
    timedOut = timeout;
    done = true;
    delivered.notify_all();
  }
};

tl::expected<uint16_t, errors::Error> Server::Listen() {
  auto l = netio::Listener::Listen(addr);
  if (!l) return tl::unexpected(errors::Wrapf(l.error(), "failed to listen %v", addr));
  listener = std::move(*l);
  return listener.Port();
}

errors::Error Server::ListenAndServe() {
  logger::Infof("starting test server on %v", addr);
  if (auto port = Listen(); !port) return port.error();
  return Serve();
}

// Each pass first waits for a free slot, then joins the threads that finished parked in done_,
// then accepts one socket.
errors::Error Server::Serve() {
  if (!listener.Valid()) return errors::Errorf("failed to listen %v", addr);
  for (;;) {
    std::vector<std::thread> ended;
    bool stopping;
    {
      std::unique_lock lock(mu_);
      // Further peers wait in the listen backlog while every slot is taken.
      changed_.wait(lock, [this] { return stopping_ || open_.size() < maxConnections_; });
      ended.swap(done_);
      stopping = stopping_;
    }
    // Joined outside mu_, so other handlers can still reach finished during the join.
    for (auto& t : ended) t.join();
    if (stopping) break;
    auto fd = listener.Accept();
    // Shutdown sets stopping_ before shutting the listener, so a failed Accept is checked against
    // stopping_ before it is logged as a failure.
    if (!fd) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      logger::Warnf("failed to accept connection: %v", fd.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a lasting failure
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = std::move(*fd);
    c->remote = netio::RemoteAddress(c->fd.Get());
    logger::Debugf("accepted connection from socket %v", c->remote);
    // mu_ stays held until the thread is stored in threads_. The new thread's finished must take
    // mu_ first, so it always finds its own entry.
    std::lock_guard lock(mu_);
    // Shutdown ran while Accept was returning: this connection is shut at once and never gets a
    // handler.
    if (stopping_) {
      c->Shut();
      break;
    }
    open_.insert(c);
    // The lambda holds c by value, which keeps the Connection alive for as long as the handler
    // runs.
    threads_.emplace(c.get(), std::thread([this, c] { handle(c); }));
  }
  return nullptr;
}

// Called on the handler's own thread, which cannot join itself. Its std::thread is moved to done_
// for the accept loop or Shutdown to join.
void Server::finished(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  open_.erase(c);
  auto it = threads_.find(c.get());
  if (it != threads_.end()) {
    done_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  changed_.notify_all();
}

// A second call, for example from the destructor after an explicit Shutdown, finds open_ and done_
// empty and returns.
void Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& c : open_) c->Shut();
  }
  listener.Shutdown();
  changed_.notify_all();
  std::unique_lock lock(mu_);
  // Every handler calls finished last, so an empty open_ means all handler threads have parked
  // their std::thread in done_.
  changed_.wait(lock, [this] { return open_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(done_);
  lock.unlock();
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

// --- one connection ------------------------------------------------------------------------

void Server::handle(std::shared_ptr<Connection> c) {
  // The window is counted from here, not from each read. With idleTimeout 5s, a peer that sends
  // one byte every 4s never trips the reader's sliding deadline but still reaches "deadline" here
  // after 5s.
  const auto start = SteadyClock::now();
  std::string state = "normal";
  // This stream is used only for the reply write, which gets its own fresh idle deadline.
  ConnStream stream(c->fd.Get(), idleTimeout, limitReadBytes);
  const auto readerStart = SteadyClock::now();
  std::thread reader([this, c] { readRequest(*c); });
  std::optional<Request> req;
  bool delivered;
  {
    std::unique_lock lock(c->mu);
    delivered = c->delivered.wait_until(lock, start + idleTimeout, [&] { return c->done; });
    // A reader that ran into its deadline woke first only by chance: the window is over.
    if (delivered && c->timedOut) delivered = false;
    if (delivered) req = std::move(c->request);
  }
  if (!delivered) {
    state = "deadline";
  } else if (!req) {
    logger::Debugf("failed to read message from socket %v read timeout %v", c->remote,
                   fmt::DurationText(SteadyClock::now() - readerStart));
    state = "read error";
  } else {
    // An absent TerminalID logs as an empty string.
    const std::string tid = req->TerminalID ? req->TerminalID->String() : "";
    logger::Debugf("request from socket %v and terminal id %v", c->remote, tid);
    if (Dumping()) logger::Printf("%v\n", *req);
    // An error here means the connection closes with no reply at all.
    auto resp = handleRequest(*req);
    if (!resp) {
      state = "handle error";
    } else {
      if (Dumping()) logger::Printf("%v\n", *resp);
      Message framed;
      auto frame = ResponseFrame(*resp, &framed);
      if (!frame) {
        logger::Printf("%+v\n", errors::Wrapf(frame.error(),
                                              "failed to write reply message to buffer for socket %v with terminal id %v",
                                              c->remote, tid));
        state = "write buffer error";
      } else {
        if (Dumping()) {
          logger::Infof("message to socket %v", c->remote);
          logger::Printf("%+v\n", framed);
        } else {
          logger::Infof("message %v to socket %v", framed, c->remote);
        }
        // Only the handler writes here, and only after a request was delivered; the reader writes
        // only when it fails, so the two writes never both happen.
        auto res = stream.Write(*frame);
        if (res.err) {
          logger::Printf("%+v\n", errors::Wrapf(res.err, "failed to write to socket %v with terminal id %v", c->remote,
                                                tid));
          state = "write error";
        } else {
          logger::Tracef("sent to socket %v bytes %v", c->remote, res.n);
        }
      }
    }
  }
  // Shut down and wait for the reader before the descriptor is given back to the system.
  c->Shut();
  // The reader's pending read returns once Shut has run, so this join cannot outlast the reader's
  // own deadline.
  reader.join();
  c->Close();
  logger::Debugf("closing connection with socket %v state %v time %v", c->remote, state,
                 fmt::DurationText(SteadyClock::now() - start));
  // This must come last: it releases the server's references to c and lets the accept loop reuse
  // the slot.
  finished(c);
}

namespace {

// Failures to build or send the frame are only logged, because the connection is closing either
// way.
void WriteStatusCode(uint8_t status, codec::Writer& w, const std::string& remote) {
  auto frame = StatusFrame(status);
  errors::Error err = frame ? w.Write(*frame).err : frame.error();
  if (err) logger::Warnf("write error socket %v: %+v", remote, err);
}

}  // namespace

// Runs on the reader thread, and delivers into c exactly once on every path.
void Server::readRequest(Connection& c) {
  ConnStream stream(c.fd.Get(), idleTimeout, limitReadBytes);
  ReadOutcome got = readRequestFrom(stream, c.remote);
  if (got.request) return c.Deliver(std::move(got.request));
  if (got.timedOut) return c.Deliver(std::nullopt, true);
  // A shut connection means the handler has stopped waiting. A write that races a later Shut just
  // fails, since the descriptor stays open until the handler has joined this thread.
  if (got.status && !c.shut.load()) WriteStatusCode(*got.status, stream, c.remote);
  c.Deliver(std::nullopt);
}

Server::ReadOutcome Server::readRequestFrom(codec::Reader& stream, const std::string& remote) const {
  auto fail = [](std::optional<uint8_t> status) { return ReadOutcome{std::nullopt, status, false}; };
  Message m;
  m.Version = m5::kVersion;
  codec::IOResult res = m.Read(stream, kMaxRequestBody, false);
  if (!res.err && replyError) res.err = ErrTestErrorCase;
  if (res.err) {
    // The peer closed before sending a byte, so there is no one to answer.
    if (getLastErrorMessage(res.err) == "EOF" && res.n == 0) {
      logger::Errorf("read zero bytes EOF from socket %v", remote);
      return fail(std::nullopt);
    }
    logger::Errorf("read error socket %v: %+v", remote, res.err);
    // Every read pushes the deadline past the window's end, so a time-out means the window
    // is over and nobody waits for an answer.
    if (netio::IsTimeout(res.err)) return ReadOutcome{std::nullopt, std::nullopt, true};
    // The remaining read errors map to status codes: a CRC mismatch, an oversized body, and
    // anything else as a bad structure.
    if (errors::Is(res.err, codec::message::ErrBadMessageCrc32)) return fail(m5::kReplyBadCrc32);
    if (errors::Is(res.err, codec::message::ErrTooBigTlvDataSize)) return fail(m5::kReplyTooBig);
    return fail(m5::kReplyBadStruct);
  }
  // A frame that was read well but is not a request gets a bad-syntax reply.
  if (m.TlvTag != m5::kRequestTag) return fail(m5::kReplyBadSyntax);
  if (Dumping()) {
    logger::Infof("message from socket %v", remote);
    logger::Printf("%+v\n", m);
  } else {
    logger::Infof("message %v from socket %v", m, remote);
  }
  // Tag and body are joined back into one TLV element so that decoding yields a single root. Any
  // extra root, or none, is refused.
  auto element = tlv::Encode(m.TlvTag, m.TlvBody);
  tlv::Decoded tree = element ? tlv::Decode(*element) : tlv::Decoded{{}, element.error()};
  if (tree.err || tree.tvs.size() != 1) {
    errors::Error err = tree.err ? tree.err : errors::New("no request element");
    logger::Errorf("failed to decode tlv request from socket %v: %+v", remote, err);
    return fail(m5::kReplyBadStruct);
  }
  auto paths = tree.tvs.TagList();
  const auto& known = m5::RequestTagNames();
  if (Dumping()) {
    logger::Infof("tlv body struct from socket %v", remote);
    logger::Print(tree.tvs.String());
    logger::Infof("tlv body struct tag list from socket %v", remote);
    std::string list;
    for (const auto& p : paths) {
      auto name = known.find(p.String());
      list += fmt::Sprintf("%v - %v\n", p, name == known.end() ? std::string() : name->second);
    }
    logger::Print(list);
    logger::Infof("tlv body struct values list from socket %v", remote);
    std::map<std::string, int> counters{{"8a.8f", 0}};
    std::string values;
    for (const auto& v : tree.tvs.Values(counters)) values += fmt::Sprintf("%+v\n", v);
    logger::Print(values);
  }
  // Every tag path in the tree, nested ones included, must be a known request tag; the first
  // unknown one gets a bad-syntax reply.
  for (const auto& p : paths) {
    if (!known.count(p.String())) {
      logger::Errorf("found unrecognized tlv tag oid %v in the request from socket %v", p, remote);
      return fail(m5::kReplyBadSyntax);
    }
  }
  Request req;
  // Only the children of the single root element are decoded into the request.
  if (auto err = req.Decode(tree.tvs.front()->TVs)) {
    logger::Errorf("failed to decode request from socket %v: %+v", remote, err);
    return fail(m5::kReplyBadStruct);
  }
  // All validation problems are logged before the single bad-structure reply.
  auto problems = req.Validate();
  for (const auto& p : problems) logger::Errorf("failed to validate request from socket %v: %+v", remote, p);
  if (!problems.empty()) return fail(m5::kReplyBadStruct);
  return ReadOutcome{std::move(req), std::nullopt, false};
}

// --- dispatch ------------------------------------------------------------------------------

tl::expected<Server::Response, errors::Error> Server::handleRequest(const Request& req) const {
  Response resp;
  resp.StatusInfo.emplace();
  // Checked before storage is touched; 65 files get a status-only reply with kReplyTooManyFiles.
  if (req.Files.size() > kMaxRequestFiles) {
    resp.StatusInfo->StatusCode = m5::kReplyTooManyFiles;
    return resp;
  }
  // Only a request made of exactly one file of the query type counts as a query. A query file sent
  // alongside other files goes down the normal file path.
  const bool query = req.Files.size() == 1 && req.Files[0].Type == kFileFiscalSignQuery;
  const codec::TerminalID& tid = *req.TerminalID;
  auto entry = store->GetFiscalDrivePublicKey(tid);
  // A storage failure becomes an error, so the request gets no reply.
  if (!entry) return tl::unexpected(errors::Wrapf(entry.error(), "failed to get card public key of %v from storage", tid));
  // Queries are answered before the locked check, so a locked drive can still have its signs
  // checked.
  if (query) return processQuery(req, entry->PublicKey, entry->KeyAlgID, entry->ServerKeyID);
  if (replyLocked || entry->State == kDriveStateLocked) {
    logger::Warnf("will not accept files due to locked state of %v", tid);
    resp.StatusInfo->StatusCode = m5::kReplyNotActive;
    resp.StatusInfo->ReasonCode = kLockedReason;
    resp.StatusInfo->Notice = fmt::Sprintf("%v is locked, reason code: %v", tid.String(), kLockedReason);
    return resp;
  }
  // With no files, the reply is the StatusInfo with no code set here.
  if (req.Files.empty()) return resp;
  // The key is generated before the applet version is checked, so a key failure is the one
  // reported when both apply.
  VK_TRY_ASSIGN(auto key, GetDHKey(*keySrv, tid, entry->PublicKey, entry->KeyAlgID, entry->ServerKeyID));
  // A drive whose applet is older than kRegistryAppletVersion has no processor; the error means no
  // reply is sent.
  if (entry->AppletVersion < kRegistryAppletVersion) {
    return tl::unexpected(errors::Wrapf(NotActiveError, "data processor is not found for %v with applet version  %04x",
                                        tid, entry->AppletVersion));
  }
  MockDataProcessor p;
  p.senderSrv = senderSrv.get();
  p.statService = statService.get();
  p.tmpDir = tmpDir;
  p.terminalID = tid;
  p.appletVerion = entry->AppletVersion;
  p.protoVersion = m5::kVersion;
  p.dhkey = std::move(key.key);
  p.sigVer = std::move(key.verifier);
  p.seed = std::move(key.seed);
  p.senderInfo = req.SenderInfo;
  p.rejectReceipt = rejectReceipt;
  // Acks follow file order, each with its file's Tag. A failure on any file drops the whole reply.
  for (const auto& file : req.Files) {
    m5::AckFile ack;
    ack.Tag = file.Tag;
    if (auto err = p.Process(file, ack)) return tl::unexpected(err);
    resp.AckFiles.push_back(std::move(ack));
  }
  return resp;
}

tl::expected<Server::Response, errors::Error> Server::processQuery(const Request& req, const std::string& publicKey,
                                                                   int32_t keyAlgID,
                                                                   const std::string& serverKeyID) const {
  // Header layout: bytes 0–7 hold the sequence, 8–15 the time, and 16–21 the 6-byte sign, so at
  // least 22 bytes are needed.
  constexpr size_t kSeq = 0, kTime = 8, kSign = 16, kSignSize = 6, kHeaderSize = kSign + kSignSize;
  Response resp;
  resp.StatusInfo.emplace();
  m5::AckFile ack;
  // Starts as an error. A short header, a bad sequence or time, or a wrong sign all leave it that
  // way while still giving a normal reply.
  ack.Status = m5::kAckInError;
  const bytes::Bytes& h = req.Files[0].Header;
  const codec::TerminalID& tid = *req.TerminalID;
  if (h.size() >= kHeaderSize) {
    bytes::View header(h);
    auto seq = codec::bcd::NewBCD8(header.subspan(kSeq, 8));
    // The time is unpacked only when the sequence parsed, so the first failure is the one carried.
    auto time = seq ? codec::bcd::UnpackTime(header.subspan(kTime, 8)) : tl::unexpected(seq.error());
    if (seq && time) {
      // Unlike a bad header, a key failure returns an error and the request goes unanswered.
      VK_TRY_ASSIGN(auto key, GetDHKey(*keySrv, tid, publicKey, keyAlgID, serverKeyID));
      auto sign = MakeFiscalSign(key.seed, tid, *seq, *time);
      bytes::View got = header.subspan(kSign, kSignSize);
      // The sign is recomputed from the seed, terminal, sequence and time, and compared byte for
      // byte with the header's six bytes.
      if (bytes::Equal(got, sign)) {
        ack.Status = m5::kAckAccepted;
      } else {
        logger::Warnf("fiscal signs did not match, got %v but calculated %v", hex::Encode(got), hex::Encode(sign));
      }
    }
  }
  resp.AckFiles.push_back(std::move(ack));
  return resp;
}

}  // namespace varkoll::test_receipt_server
