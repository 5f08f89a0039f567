/*
 * Wraps the PC/SC library held by a Context. EstablishContext opens a context, and the context's
 * listing and waiting methods turn reader names and status into ReaderImpl objects. Connect on a
 * reader yields a CardImpl, which carries raw bytes or short APDUs. Readers and cards keep a
 * reference to their Context and reach the library and context handle through it, so the context
 * must outlive them. TransmitAPDU checks the command's length byte, optionally adapts it for T=0
 * through the global flag, and then goes through exchange, which calls Transmit and Response to
 * split the answer's data from SW1 SW2.
 */
#include "smartcard/smartcard.h"

#include <array>
#include <thread>

#include "fmt/fmt.h"
#include "hex/hex.h"
#include "logger/logger.h"

namespace varkoll::smartcard {

// TransmitAPDU reads this with load() once at its start, so a change made during an exchange
// applies only from the next command.
std::atomic<bool> AdaptISO7816T0Protocol{false};

const errors::Error ErrInvalidResponse = errors::New("invalid response");
const errors::Error ErrUnsupportedProtocol = errors::New("unsupported protocol");
const errors::Error ErrEmptyCommand = errors::New("empty command");
const errors::Error ErrCommandTooLong = errors::New("command data too long");

namespace {

// Status bytes and a full short answer: 256 data bytes and SW1 SW2.
constexpr size_t kStatusSize = 2;
constexpr size_t kReceiveBufferSize = 258;
// Offsets into a short command: CLA INS P1 P2 fill bytes 0 to 3, byte 4 is Lc (or Le for a
// five-byte command), and data starts at byte 5.
constexpr size_t kHeaderSize = 4;
constexpr size_t kLcOffset = 4;
constexpr size_t kBodyOffset = 5;

}  // namespace

std::string ATR::String() const { return hex::Encode(bytes); }

// Four bytes is a bare header and five adds one length byte. Longer commands must carry exactly Lc
// data bytes, optionally followed by one Le byte. Example: 00 A4 04 00 02 3F 00 has length 7, body
// 2 and Lc 2, so it is valid; appending 00 gives body 3 = Lc+1, which is still valid.
bool CommandAPDU::IsValid() const {
  // The size is cut to one byte, so every length comparison below is made modulo 256.
  const uint8_t len = static_cast<uint8_t>(bytes_.size());
  if (len < 4) return false;
  if (len <= 5) return true;
  const uint8_t lc = bytes_[kLcOffset];
  const uint8_t body = static_cast<uint8_t>(len - 5);
  return body >= lc && body <= static_cast<uint8_t>(lc + 1);
}

// Bytes after Lc print as one hex run when their count equals Lc; otherwise the last byte is set
// apart as Le. Example: 00 B0 00 00 02 AA BB 10 has size 8, which is not 2+5, so it prints as "00
// B0 00 00 02 AABB 10".
std::string CommandAPDU::String() const {
  if (!IsValid()) return "Invalid APDU";
  const auto& b = bytes_;
  std::string s = fmt::Sprintf("%02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
  if (b.size() >= 5) s += fmt::Sprintf(" %02X", b[kLcOffset]);
  if (b.size() >= 6) {
    bytes::View body(b.data() + kBodyOffset, b.size() - kBodyOffset);
    // The sum is compared in one byte, the same way IsValid compares it.
    if (static_cast<uint8_t>(b.size()) == static_cast<uint8_t>(b[kLcOffset] + 5)) {
      s += fmt::Sprintf(" %X", body);
    } else {
      s += fmt::Sprintf(" %X %02X", body.first(body.size() - 1), body.back());
    }
  }
  return s;
}

// Everything but the final two bytes is data; an answer holding only SW1 SW2 gives an empty
// result.
bytes::Bytes ResponseAPDU::Data() const {
  if (bytes_.size() <= kStatusSize) return {};
  return bytes::Bytes(bytes_.begin(), bytes_.end() - kStatusSize);
}

// Data and status print as two hex runs separated by a space; an answer of two bytes prints as one
// run.
std::string ResponseAPDU::String() const {
  if (bytes_.size() > kStatusSize) {
    bytes::View all(bytes_);
    return fmt::Sprintf("%X %X", all.first(all.size() - kStatusSize), all.last(kStatusSize));
  }
  return fmt::Sprintf("%X", bytes_);
}

CommandAPDU Command1(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  return CommandAPDU(bytes::Bytes{cla, ins, p1, p2});
}

CommandAPDU Command2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le) {
  return CommandAPDU(bytes::Bytes{cla, ins, p1, p2, le});
}

CommandAPDU Command3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, bytes::View data) {
  // The data size is cut to one byte here. Example: 300 data bytes give Lc 2C, and TransmitAPDU
  // refuses the command because 300 exceeds 2C+1 = 45.
  bytes::Bytes b{cla, ins, p1, p2, static_cast<uint8_t>(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return CommandAPDU(std::move(b));
}

// The two-byte minimum lets SW1 and SW2 read the last two bytes without further checks.
tl::expected<ResponseAPDU, errors::Error> Response(bytes::Bytes answer) {
  if (answer.size() < kStatusSize) {
    return tl::unexpected(errors::Wrapf(
        ErrInvalidResponse, "invalid response size %d, it shouldn't be less %v", answer.size(), 2));
  }
  return ResponseAPDU(std::move(answer));
}

// ---- Context ----

tl::expected<std::unique_ptr<Context>, errors::Error> EstablishContext() {
  auto lib = CurrentLibrary();
  Handle id = 0;
  if (uint32_t rv = lib->EstablishContext(kScopeSystem, &id); rv != kSuccess) {
    return tl::unexpected(
        errors::Wrapf(NewPCSCError("can't establish context", rv), "failed to establish context"));
  }
  // The context takes over the shared library pointer, so the library stays alive while the
  // context or anything made from it is in use.
  return std::make_unique<Context>(std::move(lib), id);
}

// Any error from a release done here is dropped.
Context::~Context() {
  if (!released_) Release();
}

errors::Error Context::Release() {
  if (released_) return nullptr;
  // The flag is set before the library call, so a failed release is never retried, neither by a
  // second Release nor by the destructor.
  released_ = true;
  if (uint32_t rv = lib_->ReleaseContext(id_); rv != kSuccess)
    return NewPCSCError("can't release context", rv);
  return nullptr;
}

tl::expected<std::vector<std::string>, errors::Error> Context::readerNames() {
  std::vector<std::string> names;
  uint32_t rv = lib_->ListReaders(id_, &names);
  // No available readers is reported as an empty list rather than an error, so callers simply see
  // zero readers.
  if (rv == kErrNoReadersAvailable) return std::vector<std::string>{};
  if (rv != kSuccess) return tl::unexpected(NewPCSCError("can't list readers", rv));
  return names;
}

tl::expected<std::vector<ReaderState>, errors::Error> Context::readerStates(
    const std::vector<std::string>& names) {
  std::vector<ReaderState> states;
  // Each reader starts in the unaware state, so GetStatusChange returns at once with the current
  // event state instead of waiting for a change, despite the infinite timeout.
  for (const auto& n : names) states.push_back(ReaderState{n, kStateUnaware, 0});
  // An empty name list returns without calling the library.
  if (states.empty()) return states;
  if (uint32_t rv = lib_->GetStatusChange(id_, kInfinite, states); rv != kSuccess) {
    return tl::unexpected(NewPCSCError("get status change failed", rv));
  }
  return states;
}

namespace {
// Usable means a card is present and not mute.
bool Usable(uint32_t state) { return (state & kStatePresent) != 0 && (state & kStateMute) == 0; }
}  // namespace

tl::expected<Readers, errors::Error> Context::ListReaders() {
  auto names = readerNames();
  if (!names) return tl::unexpected(errors::Wrapf(names.error(), "failed to list smartcard readers"));
  Readers out;
  // Every listed reader is returned, whether or not it holds a card.
  for (auto& n : *names) out.push_back(std::make_unique<ReaderImpl>(*this, n));
  return out;
}

tl::expected<Readers, errors::Error> Context::ListReadersWithCard() {
  auto names = readerNames();
  if (!names)
    return tl::unexpected(errors::Wrapf(names.error(), "failed to get status of smartcard readers"));
  auto states = readerStates(*names);
  if (!states)
    return tl::unexpected(errors::Wrapf(states.error(), "failed to get status of smartcard readers"));
  Readers out;
  for (auto& s : *states) {
    if (Usable(s.event_state)) out.push_back(std::make_unique<ReaderImpl>(*this, s.reader));
  }
  return out;
}

// Polls once a second until at least one reader exists, then blocks until some reader holds a
// usable card, and returns the first such reader in listing order. The reader list is fixed once
// the first phase ends, so readers attached later are not watched.
tl::expected<std::unique_ptr<Reader>, errors::Error> Context::WaitForCardPresent() {
  std::vector<ReaderState> states;
  for (;;) {
    auto names = readerNames();
    if (!names)
      return tl::unexpected(errors::Wrapf(names.error(), "failed to get status of smartcard readers"));
    auto got = readerStates(*names);
    if (!got) return tl::unexpected(errors::Wrapf(got.error(), "failed to get status of smartcard readers"));
    if (!got->empty()) {
      states = std::move(*got);
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (;;) {
    for (auto& s : states) {
      if (Usable(s.event_state)) return std::make_unique<ReaderImpl>(*this, s.reader);
    }
    // Copying the event state into the current state makes the next call block until some reader's
    // state changes, instead of returning the same states at once.
    for (auto& s : states) s.current_state = s.event_state;
    if (uint32_t rv = lib_->GetStatusChange(id_, kInfinite, states); rv != kSuccess) {
      return tl::unexpected(errors::Wrapf(NewPCSCError("get status change failed", rv),
                                          "failed to get status of smartcard readers"));
    }
  }
}

// ---- Reader ----

tl::expected<std::unique_ptr<Card>, errors::Error> ReaderImpl::Connect() {
  Library& lib = context_.library();
  Handle card = 0;
  uint32_t proto = 0;
  // The connection is opened in shared mode and accepts T=0 or T=1. The protocol the library
  // reports becomes the card's send_pci_ for every later Transmit.
  uint32_t rv = lib.Connect(context_.id(), name_, kShareShared, kProtocolT0 | kProtocolT1, &card, &proto);
  if (rv != kSuccess) {
    return tl::unexpected(errors::Wrapf(NewPCSCError("can't connect to card", rv),
                                        "failed connect smartcard in reader '%v'", name_));
  }
  if (proto != kProtocolT0 && proto != kProtocolT1) {
    // Nobody can talk to it, so the connection is ended here rather than left open.
    lib.Disconnect(card, kResetCard);
    return tl::unexpected(errors::Wrapf(ErrUnsupportedProtocol, "unrecognized smartcard protocol %x", proto));
  }
  return std::make_unique<CardImpl>(context_, card, proto);
}

// Asks about this one reader in the unaware state. A failed call is logged at trace level and
// reported as no card.
bool ReaderImpl::IsCardPresent() {
  ReaderState st[1] = {ReaderState{name_, kStateUnaware, 0}};
  if (uint32_t rv = context_.library().GetStatusChange(context_.id(), kInfinite, st); rv != kSuccess) {
    logger::Trace(NewPCSCError("get status change failed", rv).Text());
    return false;
  }
  return Usable(st[0].event_state);
}

// ---- Card ----

CardImpl::~CardImpl() {
  if (connected_) Disconnect();
}

smartcard::ATR CardImpl::ATR() {
  // A non-empty ATR is cached after the first successful read, and later calls return it without
  // asking the library.
  if (!atr_.Empty()) return atr_;
  Library& lib = context_.library();
  bytes::Bytes value;
  if (uint32_t rv = lib.GetAttrib(card_id_, kAttrATRString, &value); rv == kSuccess && !value.empty()) {
    atr_.bytes = std::move(value);
    return atr_;
  } else if (rv != kSuccess) {
    logger::Tracef("failed to get attribute of smartcard id %v: %v", card_id_,
                   NewPCSCError("can't get attribute ", rv));
  }
  // Some drivers (the virtual reader among them) do not give the attribute; the status
  // call carries the same bytes.
  if (uint32_t rv = lib.Status(card_id_, &value); rv != kSuccess) {
    logger::Tracef("failed to get status of smartcard id %v: %v", card_id_,
                   NewPCSCError("can't get status", rv));
    return {};
  }
  // An empty value from Status is stored as is, which leaves the cache empty, so the next call
  // asks again.
  atr_.bytes = std::move(value);
  return atr_;
}

errors::Error CardImpl::Disconnect() {
  if (!connected_) return nullptr;
  // The flag is cleared before the library call, so a failed disconnect is not retried by the
  // destructor.
  connected_ = false;
  if (uint32_t rv = context_.library().Disconnect(card_id_, kResetCard); rv != kSuccess) {
    return errors::Wrapf(NewPCSCError("can't disconnect from card", rv),
                         "failed to disconnect smartcard id %v", card_id_);
  }
  return nullptr;
}

tl::expected<bytes::Bytes, errors::Error> CardImpl::Transmit(bytes::View command) {
  if (command.empty()) {
    // An empty command wedges some readers; it never reaches PC/SC.
    return tl::unexpected(errors::Wrapf(ErrEmptyCommand, "failed to transmit command %x to smartcard id %v",
                                        command, card_id_));
  }
  // The buffer holds one full short answer.
  std::array<uint8_t, kReceiveBufferSize> buf{};
  size_t received = 0;
  uint32_t rv = context_.library().Transmit(card_id_, send_pci_, command, buf, &received);
  if (rv != kSuccess) {
    return tl::unexpected(errors::Wrapf(NewPCSCError("transmission failed", rv),
                                        "failed to transmit command %x to smartcard id %v", command,
                                        card_id_));
  }
  // The reported count is clamped to the buffer size before the bytes are copied out.
  return bytes::Bytes(buf.begin(), buf.begin() + std::min(received, buf.size()));
}

tl::expected<ResponseAPDU, errors::Error> CardImpl::exchange(const CommandAPDU& command) {
  auto answer = Transmit(command.Bytes());
  if (!answer) {
    return tl::unexpected(errors::Wrapf(answer.error(),
                                        "failed to transmit apdu command '%v' to smartcard id '%v'",
                                        command.String(), card_id_));
  }
  // A copy of the raw answer is kept before the answer is moved into Response, so a parse error
  // can still show the bytes.
  bytes::Bytes raw = *answer;
  auto resp = Response(std::move(*answer));
  if (!resp) {
    return tl::unexpected(errors::Wrapf(
        resp.error(), "failed to parse response '%x' for apdu command '%v' of smartcard id '%v'", raw,
        command.String(), card_id_));
  }
  return resp;
}

tl::expected<ResponseAPDU, errors::Error> CardImpl::TransmitAPDU(const CommandAPDU& command) {
  const auto& b = command.Bytes();
  // A one-byte Lc cannot say how much data follows when there is more than 255 bytes of it;
  // such a command would reach the card with a wrapped length.
  if (b.size() > kBodyOffset && b.size() - kBodyOffset > size_t(b[kLcOffset]) + 1) {
    // Example: a command built with 300 data bytes has Lc 2C, and its body of 300 bytes exceeds
    // 2C+1, so it is refused before anything is sent.
    return tl::unexpected(errors::Wrapf(
        errors::Wrapf(ErrCommandTooLong, "command of %v bytes does not fit its length byte %02X", b.size(),
                      b[kLcOffset]),
        "failed to transmit apdu command '%v' to smartcard id '%v'", command.String(), card_id_));
  }
  const bool adapt = AdaptISO7816T0Protocol.load();
  CommandAPDU sent = command;
  // Only a bare four-byte header is extended, with Le 00; every other command is sent as built.
  if (adapt && b.size() == kHeaderSize) {
    bytes::Bytes with_le = b;
    with_le.push_back(0x00);
    sent = CommandAPDU(std::move(with_le));
  }
  auto resp = exchange(sent);
  // Errors are returned unchanged, and so is every answer when adaptation is off.
  if (!resp || !adapt) return resp;
  // An answer of only 61 xx means xx bytes are waiting at the card. A single GET RESPONSE, 00 C0
  // 00 00 with Le = SW2, fetches them, and its answer replaces the first. Example: 61 10 leads to
  // 00 C0 00 00 10. A further 61 xx is returned as it is.
  if (resp->SW1() == 0x61 && resp->Bytes().size() == kStatusSize) {
    return exchange(Command2(0x00, 0xC0, 0x00, 0x00, resp->SW2()));
  }
  return resp;
}

}  // namespace varkoll::smartcard
