// The thin layer over the PC/SC library. Everything above it talks to `Library`; the real one
// calls pcsc-lite, tests put a fake behind it to reach the failures a virtual reader cannot
// produce (a mute or unresponsive card, a sharing violation, a failing attribute read).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::smartcard {

// PC/SC context and card handles; on Linux both are 8-byte words.
using Handle = int64_t;

// The PC/SC constants the system relies on (the same values on every platform).
inline constexpr uint32_t kScopeSystem = 2;
inline constexpr uint32_t kShareShared = 2;
inline constexpr uint32_t kProtocolT0 = 1;
inline constexpr uint32_t kProtocolT1 = 2;
inline constexpr uint32_t kResetCard = 1;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kStateUnaware = 0;
inline constexpr uint32_t kStatePresent = 0x20;
inline constexpr uint32_t kStateMute = 0x200;
inline constexpr uint32_t kAttrATRString = 0x90303;

// Result codes that the layers above look at.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kErrSharingViolation = 0x8010000B;
inline constexpr uint32_t kErrNoSmartcard = 0x8010000C;
inline constexpr uint32_t kErrProtoMismatch = 0x8010000F;
inline constexpr uint32_t kErrNotTransacted = 0x80100016;
inline constexpr uint32_t kErrUnsupportedFeature = 0x8010001F;
inline constexpr uint32_t kErrNoReadersAvailable = 0x8010002E;
inline constexpr uint32_t kWarnUnresponsiveCard = 0x80100066;

// One reader in a status query: the state the caller knows and the state PC/SC reports.
struct ReaderState {
  std::string reader;
  uint32_t current_state = kStateUnaware;
  uint32_t event_state = 0;
};

// The PC/SC calls, one to one, with our own types. Every call returns the PC/SC result code.
class Library {
 public:
  virtual ~Library() = default;
  virtual uint32_t EstablishContext(uint32_t scope, Handle* context) = 0;
  virtual uint32_t ReleaseContext(Handle context) = 0;
  virtual uint32_t ListReaders(Handle context, std::vector<std::string>* names) = 0;
  virtual uint32_t GetStatusChange(Handle context, uint32_t timeout_ms, std::span<ReaderState> states) = 0;
  virtual uint32_t Connect(Handle context, const std::string& reader, uint32_t share_mode, uint32_t protocols,
                           Handle* card, uint32_t* active_protocol) = 0;
  virtual uint32_t Disconnect(Handle card, uint32_t disposition) = 0;
  // protocol names the control block to send with (kProtocolT0 or kProtocolT1); *received is
  // set to the number of answer bytes written into answer.
  virtual uint32_t Transmit(Handle card, uint32_t protocol, bytes::View command, std::span<uint8_t> answer,
                            size_t* received) = 0;
  virtual uint32_t GetAttrib(Handle card, uint32_t attribute, bytes::Bytes* value) = 0;
  // The ATR as SCardStatus reports it.
  virtual uint32_t Status(Handle card, bytes::Bytes* atr) = 0;
};

// The library every new context uses: pcsc-lite unless a test has put another in place.
std::shared_ptr<Library> CurrentLibrary();
// Puts lib in place for the contexts made from now on (null restores pcsc-lite); gives the
// previous one back. For tests.
std::shared_ptr<Library> SetLibrary(std::shared_ptr<Library> lib);

// The standard name of a PC/SC result code ("SCARD_E_NO_SMARTCARD"), "Unknown error" for a
// code without one.
std::string_view CodeName(uint32_t code);

// A failed PC/SC call: the call's lead-in and the code's name, "can't connect to card:
// SCARD_E_NO_SMARTCARD".
class PCSCError final : public errors::Node {
 public:
  PCSCError(std::string lead_in, uint32_t code) : lead_in_(std::move(lead_in)), code_(code) {}
  std::string Text() const override;
  uint32_t Code() const { return code_; }

 private:
  std::string lead_in_;
  uint32_t code_;
};

errors::Error NewPCSCError(std::string lead_in, uint32_t code);

}  // namespace varkoll::smartcard
