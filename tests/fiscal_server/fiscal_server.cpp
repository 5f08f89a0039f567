/*
 * Implements the scripted test server declared in the header. Start binds a listener, opens a stop
 * pipe and runs Loop on one thread, which accepts connections one at a time and hands each to
 * Serve with the next pushed script or the default. Serve reads one frame, decodes it as a
 * request, can hold until Release, builds the answer through AnswerWithTag and applies the
 * script's fault before writing. The connection log, counters and scripts live under mu_, and cv_
 * wakes the Wait methods and held connections. Stop writes to the pipe so that the blocking polls
 * in Loop and WaitGone return.
 */
#include "fiscal_server/fiscal_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "applet/applet0300/decrypter.h"
#include "codec/bcd/bcd.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "codec/tlv/tlv.h"
#include "codec/util/util.h"

namespace varkoll::fiscalserver {

using codec::message::Message;

// The header is the terminal id bytes followed by the BCD8 of the tag read as a decimal number.
// The number part is left out when the tag is empty, has a non-digit, or overflows uint64_t. For
// example, tag "42" gives n = 42 and appends the BCD8 of 42, while tag "4a" stops at 'a', so end
// falls short and only the id is kept.
bytes::Bytes DefaultAckHeader(const m5::Request& req, const m5::File& file) {
  bytes::Bytes h;
  if (req.TerminalID) {
    auto id = req.TerminalID->Bytes();
    h.assign(id.begin(), id.end());
  }
  uint64_t n = 0;
  const char* b = reinterpret_cast<const char*>(file.Tag.data());
  auto [end, ec] = std::from_chars(b, b + file.Tag.size(), n);
  if (!file.Tag.empty() && ec == std::errc() && end == b + file.Tag.size()) {
    // When NewBCD8fromLong yields nothing, the number part is skipped and the header holds only
    // the id.
    if (auto bcd = codec::bcd::NewBCD8fromLong(n)) h.insert(h.end(), bcd->Raw().begin(), bcd->Raw().end());
  }
  return h;
}

// There is one accepted acknowledgement per request file, in file order, carrying the file's tag.
// Script::Acks edits this list afterwards in AnswerWithTag.
std::vector<m5::AckFile> DefaultAcks(const m5::Request& req) {
  std::vector<m5::AckFile> acks;
  for (const auto& f : req.Files) {
    m5::AckFile a;
    a.Status = m5::kAckAccepted;
    a.Tag = f.Tag;
    a.Header = DefaultAckHeader(req, f);
    acks.push_back(std::move(a));
  }
  return acks;
}

namespace {

// Holds what NumberOf reads from a file's own header. zreportForm picks the Z-report form of the
// acknowledgement message in DriveAcks.
struct Numbered {
  codec::TerminalID terminalID;
  uint64_t number = 0;
  bool zreportForm = false;  // the data bytes reversed
};

// Type 1 is decoded as a full receipt header, type 3 as a receipt-info record and type 2 as a
// Z-report-info record. A decode failure or any other type gives nullopt, and DriveAcks then
// leaves that file's header and body at their defaults.
std::optional<Numbered> NumberOf(const m5::File& file) {
  namespace a3 = applet::applet0300;
  switch (file.Type) {
    case 1: {
      auto h = codec::decoder::decoder0300::DecodeFullReceiptHeaderOnly(file.Header);
      if (!h) return std::nullopt;
      return Numbered{h->info->TerminalID, h->info->ReceiptSeq.ToLong()};
    }
    case 3: {
      auto d = a3::NewReceiptInfoDecrypter(file.Header);
      if (!d) return std::nullopt;
      const auto& h = *(*d)->ReceiptInfoHeader();
      return Numbered{h.TerminalID(), h.ReceiptSeq().ToLong()};
    }
    case 2: {
      auto d = a3::NewZReportInfoDecrypter(file.Header);
      if (!d) return std::nullopt;
      const auto& h = *(*d)->ZReportInfoHeader();
      // Only Z-reports whose header version is 0x0321 or later take the Z-report message form;
      // receipts always use the plain form.
      return Numbered{h.TerminalID(), h.Number().ToLong(), h.Version() >= 0x0321};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<uint64_t> FileNumber(const m5::File& file) {
  auto n = NumberOf(file);
  if (!n) return std::nullopt;
  return n->number;
}

// The lambda captures a copy of the options, so the hook stays valid after o is gone. It pairs
// acks and files by index and stops at the shorter list. The status is set before the number is
// decoded, so a file that fails to decode still gets the custom status.
std::function<void(const m5::Request&, std::vector<m5::AckFile>&)> DriveAcks(DriveAckOptions o) {
  return [o](const m5::Request& req, std::vector<m5::AckFile>& acks) {
    for (size_t i = 0; i < acks.size() && i < req.Files.size(); ++i) {
      const m5::File& f = req.Files[i];
      if (o.Status) acks[i].Status = o.Status(f);
      auto n = NumberOf(f);
      if (!n) continue;
      auto bcd = codec::bcd::NewBCD8fromLong(n->number);
      if (!bcd) continue;
      auto tid = n->terminalID.Bytes();
      // The decoded terminal id and number replace the default header that was built from the tag.
      acks[i].Header.assign(tid.begin(), tid.end());
      acks[i].Header.insert(acks[i].Header.end(), bcd->Raw().begin(), bcd->Raw().end());
      auto msg = n->zreportForm ? codec::util::MakeServerAckMessageForZReport(o.SharedKey, n->terminalID, *bcd)
                                : codec::util::MakeServerAckMessage(o.SharedKey, n->terminalID, *bcd);
      // If no message can be built, the file keeps its default body but still carries the new
      // header.
      if (!msg) continue;
      // Only one bit of the final byte changes, so the length is kept and the drive refuses the
      // message, as the header describes.
      if (o.CorruptBody) (*msg)[msg->size() - 1] ^= 0x01;
      acks[i].Body = std::move(*msg);
    }
  };
}

// Each shorthand sets only its own fields and leaves the rest of Script at its defaults. For
// example, Faulty(kCloseAfter, 5) still answers with the accepted status.
Script Reply(uint8_t statusCode, std::string notice, uint8_t reasonCode) {
  Script s;
  s.StatusCode = statusCode;
  s.ReasonCode = reasonCode;
  s.Notice = std::move(notice);
  return s;
}

Script Faulty(Misbehaviour fault, size_t closeAfterBytes) {
  Script s;
  s.Fault = fault;
  s.CloseAfterBytes = closeAfterBytes;
  return s;
}

Script WithAcks(std::function<void(const m5::Request&, std::vector<m5::AckFile>&)> acks) {
  Script s;
  s.Acks = std::move(acks);
  return s;
}

Script WithBody(bytes::Bytes body) {
  Script s;
  s.Body = std::move(body);
  return s;
}

namespace {

// Wraps a body as a message with the protocol version, the given tag and the body length, and
// returns the bytes that Message::Write produces.
bytes::Bytes Frame(uint8_t tag, const bytes::Bytes& body) {
  Message m{m5::kVersion, tag, static_cast<int32_t>(body.size()), body, {}};
  codec::BufferWriter w;
  m.Write(w);
  return w.Take();
}

// Default acks are built first so that the script's Acks hook edits them. A set Body replaces the
// whole encoded response, status and acks included. If encoding fails, the frame goes out with an
// empty body instead of failing the connection.
bytes::Bytes AnswerWithTag(const m5::Request& req, const Script& script, uint8_t tag) {
  m5::Response resp;
  resp.StatusInfo = m5::StatusInfo{{}, script.StatusCode, script.ReasonCode, script.Notice};
  resp.AckFiles = DefaultAcks(req);
  if (script.Acks) script.Acks(req, resp.AckFiles);
  if (script.Body) return Frame(tag, *script.Body);
  auto body = resp.Encode();
  return Frame(tag, body ? *body : bytes::Bytes{});
}

// Each call allows ten seconds from its start for the whole buffer; only the error is returned.
errors::Error WriteAll(int fd, bytes::View b) {
  netio::SocketWriter w(fd, netio::After(std::chrono::seconds(10)));
  return w.Write(b).err;
}

}  // namespace

// Gives the same bytes Serve sends for a script without a fault.
bytes::Bytes AnswerBytes(const m5::Request& req, const Script& script) {
  return AnswerWithTag(req, script, m5::kResponseTag);
}

std::unique_ptr<FiscalServer> FiscalServer::Start() { return Start("127.0.0.1:0"); }

// The listener is bound before the thread starts, so Address() is final on return, and port 0 lets
// the system pick one. Any failure returns null before a thread exists.
std::unique_ptr<FiscalServer> FiscalServer::Start(const std::string& address) {
  std::unique_ptr<FiscalServer> s(new FiscalServer);
  auto l = netio::Listener::Listen(address);
  if (!l) return nullptr;
  s->listener_ = std::move(*l);
  s->address_ = s->listener_.Address();
  if (::pipe2(s->stopPipe_, O_CLOEXEC) != 0) return nullptr;
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

// Stop joins the thread first, so no poll can still be using the pipe when its ends are closed.
FiscalServer::~FiscalServer() {
  Stop();
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void FiscalServer::SetDefault(Script s) {
  std::lock_guard lk(mu_);
  default_ = std::move(s);
}

void FiscalServer::Push(Script s) {
  std::lock_guard lk(mu_);
  scripts_.push_back(std::move(s));
}

// Pushed scripts are used once each, in push order. When none are left, each connection gets a
// copy of the default.
Script FiscalServer::NextScript() {
  std::lock_guard lk(mu_);
  if (scripts_.empty()) return default_;
  Script s = std::move(scripts_.front());
  scripts_.pop_front();
  return s;
}

std::vector<Connection> FiscalServer::Connections() const {
  std::lock_guard lk(mu_);
  return conns_;
}

// Each change to conns_, requests_ or held_ notifies cv_. These waits return false if the count is
// still short when the timeout ends.
bool FiscalServer::WaitConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= n; });
}

bool FiscalServer::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_ >= n; });
}

// released_ counts every Release over the server's life, so a Release made before a connection is
// held is not lost. For example, after two Releases the first held connection gets mine = 1 and
// answers at once, because 2 >= 1.
void FiscalServer::Release() {
  std::lock_guard lk(mu_);
  ++released_;
  cv_.notify_all();
}

bool FiscalServer::WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
}

// stopped_ makes a second Stop return at once, and the notify frees connections waiting in Hold.
// The pipe byte then wakes any poll, and the join runs outside mu_ because the server thread needs
// mu_ to finish.
void FiscalServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
  }
  if (stopPipe_[1] >= 0) {
    char c = 1;
    (void)!::write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

// Connections are served one at a time on this thread, so a held or silent connection delays
// serving the next. EINTR retries; any other poll error, or a byte on the stop pipe, ends the
// loop. The pipe is never drained, so every later poll also returns.
void FiscalServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) return;
    auto conn = listener_.Accept();
    // A failed accept is skipped and the loop polls again.
    if (!conn) continue;
    Serve(std::move(*conn), NextScript());
  }
}

// Reads and discards whatever the client sends until it closes (recv returns 0), a hard error
// occurs, or Stop is called. EAGAIN and EINTR keep it waiting.
void FiscalServer::WaitGone(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) return;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// finish records the connection once on each return path, and WaitConnections counts it only from
// then on.
void FiscalServer::Serve(fileio::Fd conn, const Script& script) {
  Connection rec;
  auto finish = [&] {
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(rec));
    cv_.notify_all();
  };
  if (script.Fault == Misbehaviour::kCloseBeforeRead) {
    // Once the request starts to arrive, and before any of it is read: a reset, so that
    // the client's write in progress fails.
    netio::WaitReady(conn.Get(), POLLIN, netio::After(std::chrono::seconds(10)));
    // SO_LINGER switched on with a zero timeout makes the close send a reset instead of an orderly
    // shutdown.
    linger lg{1, 0};
    setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    conn.Reset();
    finish();
    return;
  }
  netio::SocketReader r(conn.Get(), netio::After(std::chrono::seconds(10)));
  rec.Frame.Version = m5::kVersion;
  codec::IOResult rd = rec.Frame.Read(r, -1, false);
  // A read failure records the error and ends the connection without an answer, before requests_
  // counts it.
  if (rd.err) {
    rec.Err = errors::Detach(rd.err);
    finish();
    return;
  }
  // requests_ counts whole frames even when the body later fails to decode, so WaitRequests also
  // sees undecodable requests.
  rec.ReadRequest = true;
  {
    std::lock_guard lk(mu_);
    ++requests_;
    cv_.notify_all();
  }
  auto tvs = codec::tlv::Decode(rec.Frame.TlvBody);
  m5::Request req;
  // When decoding fails, req stays default-constructed, so the answer still goes out, with no
  // acknowledgements for its files.
  if (tvs.err) {
    rec.Err = errors::Detach(tvs.err);
  } else if (auto err = req.Decode(tvs.tvs)) {
    rec.Err = errors::Detach(err);
  } else {
    rec.Request = req;
  }

  // The number taken under the lock fixes this connection's place: the first held connection needs
  // one Release, the second needs two, and Stop frees all of them.
  if (script.Hold) {
    std::unique_lock lk(mu_);
    const size_t mine = ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ >= mine || stopped_; });
  }
  // The answer is built after the hold; kWrongTag changes only the frame's tag.
  bytes::Bytes answer = AnswerWithTag(req, script, script.Fault == Misbehaviour::kWrongTag ? 0x8C : m5::kResponseTag);
  switch (script.Fault) {
    case Misbehaviour::kNeverAnswer:
      // Nothing is sent, and the connection stays open until the client leaves or Stop is called.
      WaitGone(conn.Get());
      finish();
      return;
    case Misbehaviour::kCloseAfter:
      // A CloseAfterBytes larger than the answer sends it whole, and 0 sends nothing before the
      // close.
      answer.resize(std::min(answer.size(), script.CloseAfterBytes));
      break;
    case Misbehaviour::kWrongVersion:
      // The first frame byte is the version, as in the literal frames below.
      answer[0] = 6;
      break;
    case Misbehaviour::kBadChecksum:
      answer.back() ^= 0xFF;
      break;
    case Misbehaviour::kFourByteLength:
      // This is a fixed frame: version, response tag, then length bytes whose first three have the
      // high bit set, so the length runs on into a fourth byte.
      answer = {m5::kVersion, m5::kResponseTag, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00};
      break;
    case Misbehaviour::kHugeLengthStall: {
      // Three length bytes that the header gives as 2,097,151 are followed by 1000 filler bytes,
      // far fewer than promised, so the client keeps waiting for the rest.
      answer = {m5::kVersion, m5::kResponseTag, 0xFF, 0xFF, 0x7F};
      answer.resize(answer.size() + 1000, 0x81);
      // A write error is recorded, but the connection is still kept open until the client leaves
      // or Stop is called.
      if (auto err = WriteAll(conn.Get(), answer)) rec.Err = errors::Detach(err);
      WaitGone(conn.Get());
      finish();
      return;
    }
    default:
      break;
  }
  // finish runs before conn's destructor closes the socket at return.
  if (auto err = WriteAll(conn.Get(), answer)) rec.Err = errors::Detach(err);
  finish();
}

// The temporary listener closes when l goes out of scope at return, so the address names a port
// that was free a moment ago. If binding fails, a fixed low port is returned.
std::string RefusedAddress() {
  auto l = netio::Listener::Listen("127.0.0.1:0");
  return l ? l->Address() : "127.0.0.1:1";
}

// The eight dials fill the backlog-0 queue; the first one that times out after 100 ms shows the
// queue is full, and the port is returned. A dial that fails any other way, or eight dials that
// all connect, give null.
std::unique_ptr<SilentPort> SilentPort::Open() {
  auto l = netio::Listener::Listen("127.0.0.1:0", 0);
  if (!l) return nullptr;
  std::unique_ptr<SilentPort> p(new SilentPort);
  p->listener_ = std::move(*l);
  // Fill the accept queue: a connect that times out shows that it is full.
  for (int i = 0; i < 8; ++i) {
    auto c = netio::Dial(p->listener_.Address(), std::chrono::milliseconds(100));
    if (!c) return netio::IsTimeout(c.error()) ? std::move(p) : nullptr;
    // The queued connections are kept open, since closing them would free room in the queue.
    p->queued_.push_back(std::move(*c));
  }
  return nullptr;
}

}  // namespace varkoll::fiscalserver
