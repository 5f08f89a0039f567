// A scripted PC/SC library for the failures a virtual reader cannot produce: a mute or
// unresponsive card, a sharing violation, a failing attribute read or transmission.
//
//   auto fake = std::make_shared<rig::FakePCSC>();
//   fake->AddReader("A").connect_error = smartcard::kWarnUnresponsiveCard;
//   fake->AddReader("B").card = rig::FakeCard::Fiscal(profile);   // answers as FiscalCard
//   rig::UseLibrary use(fake);   // new contexts go to the fake until the end of the scope
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/fiscal_card.h"
#include "smartcard/pcsc.h"

namespace varkoll::rig {

struct FakeCard {
  bytes::Bytes atr;
  uint32_t protocol = smartcard::kProtocolT1;
  // The answer to one transmitted command.
  std::function<bytes::Bytes(bytes::View)> respond;
  uint32_t transmit_error = 0;  // every transmission fails with this code
  uint32_t attrib_error = 0;    // the ATR attribute read fails with this code
  uint32_t status_error = 0;    // and SCardStatus with this one
  uint32_t disconnect_error = 0;

  // A card that answers as the rig's emulated fiscal drive.
  static FakeCard Fiscal(CardProfile profile);
};

struct FakeReader {
  std::string name;
  uint32_t state = smartcard::kStatePresent;
  uint32_t connect_error = 0;
  std::optional<FakeCard> card;
};

class FakePCSC final : public smartcard::Library {
 public:
  FakeReader& AddReader(std::string name);
  FakeReader* Find(const std::string& name);

  uint32_t establish_error = 0, release_error = 0, list_error = 0, status_error = 0;
  std::vector<FakeReader> readers;
  // Every call in order: "establish", "list", "status", "connect A", "transmit A 00A4...",
  // "attrib A", "cardstatus A", "disconnect A 1", "release".
  std::vector<std::string> calls;
  // The commands transmitted, in hexadecimal (upper case), with the reader's name before.
  std::vector<std::string> Transmitted() const;
  int open_contexts = 0, open_cards = 0;

  uint32_t EstablishContext(uint32_t scope, smartcard::Handle* context) override;
  uint32_t ReleaseContext(smartcard::Handle context) override;
  uint32_t ListReaders(smartcard::Handle context, std::vector<std::string>* names) override;
  uint32_t GetStatusChange(smartcard::Handle context, uint32_t timeout_ms,
                           std::span<smartcard::ReaderState> states) override;
  uint32_t Connect(smartcard::Handle context, const std::string& reader, uint32_t share_mode,
                   uint32_t protocols, smartcard::Handle* card, uint32_t* active_protocol) override;
  uint32_t Disconnect(smartcard::Handle card, uint32_t disposition) override;
  uint32_t Transmit(smartcard::Handle card, uint32_t protocol, bytes::View command, std::span<uint8_t> answer,
                    size_t* received) override;
  uint32_t GetAttrib(smartcard::Handle card, uint32_t attribute, bytes::Bytes* value) override;
  uint32_t Status(smartcard::Handle card, bytes::Bytes* atr) override;

 private:
  FakeReader* byHandle(smartcard::Handle card);
  std::vector<std::string> handles_;  // card handle - 1 -> reader name
};

// Puts a library in place for the life of the object.
class UseLibrary {
 public:
  explicit UseLibrary(std::shared_ptr<smartcard::Library> lib)
      : old_(smartcard::SetLibrary(std::move(lib))) {}
  ~UseLibrary() { smartcard::SetLibrary(nullptr); }

 private:
  std::shared_ptr<smartcard::Library> old_;
};

}  // namespace varkoll::rig
