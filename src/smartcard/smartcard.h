// Package smartcard: the only door to the system's smart-card service (PC/SC). A context
// lists the readers that hold a card, a reader connects its card, and a card connection
// carries ISO 7816-4 short APDUs, optionally adapted to the T=0 protocol.
//
//   auto ctx = smartcard::EstablishContext();          // one per terminal pass
//   auto readers = (*ctx)->ListReadersWithCard();
//   auto card = readers->front()->Connect();
//   auto answer = (*card)->TransmitAPDU(smartcard::Command1(0x00, 0x00, 0x00, 0x00));
//   (*card)->Disconnect();                             // always with a card reset
//   (*ctx)->Release();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "smartcard/pcsc.h"

namespace varkoll::smartcard {

// When on, a 4-byte command gets Le 00 and a bare 61xx answer is fetched by one GET RESPONSE.
// Set once at start, before any card access.
extern std::atomic<bool> AdaptISO7816T0Protocol;

extern const errors::Error ErrInvalidResponse;      // "invalid response"
extern const errors::Error ErrUnsupportedProtocol;  // "unsupported protocol"
extern const errors::Error ErrEmptyCommand;         // "empty command"
extern const errors::Error ErrCommandTooLong;       // "command data too long"

// The card's answer-to-reset. Prints as lower-case hexadecimal without separators.
struct ATR {
  bytes::Bytes bytes;
  std::string String() const;
  bool Empty() const { return bytes.empty(); }
  friend bool operator==(const ATR&, const ATR&) = default;
};

// One short command: CLA INS P1 P2 [Lc data] [Le].
class CommandAPDU {
 public:
  CommandAPDU() = default;
  explicit CommandAPDU(bytes::Bytes b) : bytes_(std::move(b)) {}
  const bytes::Bytes& Bytes() const { return bytes_; }
  // Length arithmetic on one byte, as the card sees it.
  bool IsValid() const;
  // "00 A4 04 00 0E 66697363616C6472697665303031", "Invalid APDU" when not valid.
  std::string String() const;

 private:
  bytes::Bytes bytes_;
};

// One answer: data, then SW1 SW2. Made by Response, so it always has the two status bytes.
class ResponseAPDU {
 public:
  const bytes::Bytes& Bytes() const { return bytes_; }
  uint16_t SW() const { return static_cast<uint16_t>(SW1() << 8 | SW2()); }
  uint8_t SW1() const { return bytes_[bytes_.size() - 2]; }
  uint8_t SW2() const { return bytes_[bytes_.size() - 1]; }
  bytes::Bytes Data() const;
  // "0321 9000", or "9000" for an answer without data.
  std::string String() const;

 private:
  friend tl::expected<ResponseAPDU, errors::Error> Response(bytes::Bytes answer);
  explicit ResponseAPDU(bytes::Bytes b) : bytes_(std::move(b)) {}
  bytes::Bytes bytes_;
};

CommandAPDU Command1(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
CommandAPDU Command2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le);
// Lc is one byte: data longer than 255 bytes makes a command that TransmitAPDU refuses.
CommandAPDU Command3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, bytes::View data = {});

// Accepts an answer of two or more bytes.
tl::expected<ResponseAPDU, errors::Error> Response(bytes::Bytes answer);

// One open card connection, valid until Disconnect or the end of its context.
class Card {
 public:
  virtual ~Card() = default;
  // Never fails: an unreadable ATR is empty (and asked again next time).
  virtual smartcard::ATR ATR() = 0;
  // Ends the connection with a card reset.
  virtual errors::Error Disconnect() = 0;
  // One raw exchange; no checks of the answer.
  virtual tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View command) = 0;
  virtual tl::expected<ResponseAPDU, errors::Error> TransmitAPDU(const CommandAPDU& command) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual tl::expected<std::unique_ptr<Card>, errors::Error> Connect() = 0;
  virtual bool IsCardPresent() = 0;
  virtual std::string Name() const = 0;
};

using Readers = std::vector<std::unique_ptr<Reader>>;

// One PC/SC context. Readers and cards made through it must not outlive it. Released by
// Release, or at destruction when nobody did.
class Context {
 public:
  Context(std::shared_ptr<Library> lib, Handle id) : lib_(std::move(lib)), id_(id) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  errors::Error Release();
  tl::expected<Readers, errors::Error> ListReaders();
  tl::expected<Readers, errors::Error> ListReadersWithCard();
  tl::expected<std::unique_ptr<Reader>, errors::Error> WaitForCardPresent();

  Library& library() const { return *lib_; }
  Handle id() const { return id_; }

 private:
  tl::expected<std::vector<std::string>, errors::Error> readerNames();
  tl::expected<std::vector<ReaderState>, errors::Error> readerStates(const std::vector<std::string>& names);

  std::shared_ptr<Library> lib_;
  Handle id_;
  bool released_ = false;
};

tl::expected<std::unique_ptr<Context>, errors::Error> EstablishContext();

class ReaderImpl final : public Reader {
 public:
  ReaderImpl(Context& context, std::string name) : context_(context), name_(std::move(name)) {}
  tl::expected<std::unique_ptr<Card>, errors::Error> Connect() override;
  bool IsCardPresent() override;
  std::string Name() const override { return name_; }

 private:
  Context& context_;
  std::string name_;
};

class CardImpl final : public Card {
 public:
  CardImpl(Context& context, Handle id, uint32_t protocol)
      : context_(context), card_id_(id), send_pci_(protocol) {}
  // A connection nobody ended is ended here, with a reset.
  ~CardImpl() override;
  smartcard::ATR ATR() override;
  errors::Error Disconnect() override;
  tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View command) override;
  tl::expected<ResponseAPDU, errors::Error> TransmitAPDU(const CommandAPDU& command) override;
  Handle ID() const { return card_id_; }

 private:
  tl::expected<ResponseAPDU, errors::Error> exchange(const CommandAPDU& command);

  Context& context_;
  Handle card_id_;
  uint32_t send_pci_;
  smartcard::ATR atr_;
  bool connected_ = true;
};

}  // namespace varkoll::smartcard
