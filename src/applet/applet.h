// Package applet: what every version of the fiscal applet shares: the version query sent
// right after the SELECT, the card status word as an error (sw.h), the applet layer's base
// errors. (The signature verifier contract is codec/crypter/crypter0300/verifier.h.)
#pragma once

#include <cstdint>
#include <tl/expected.hpp>

#include "applet/sw.h"
#include "errors/errors.h"
#include "smartcard/smartcard.h"

namespace varkoll::applet {

// A card answer whose size does not fit the command.
extern const errors::Error ErrBadAppletResponse;  // "bad applet response"
// Record contents that fail a check.
extern const errors::Error ErrBadAppletData;  // "bad data"

class Applet {
 public:
  virtual ~Applet() = default;
  virtual tl::expected<uint16_t, errors::Error> GetVersion() = 0;
};

// The applet over one open card, for one terminal pass. It does not own the card.
class BaseApplet : public Applet {
 public:
  explicit BaseApplet(smartcard::Card& card) : card_(card) {}
  // The applet protocol version, 0x0321 say; the high byte names the command set.
  tl::expected<uint16_t, errors::Error> GetVersion() override;

 protected:
  smartcard::Card& card_;
};

inline BaseApplet NewApplet(smartcard::Card& card) { return BaseApplet(card); }

// Sends one command, logging it and its answer at trace level ("<< %s", ">> %s").
tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitLogged(smartcard::Card& card,
                                                                    const smartcard::CommandAPDU& command);

}  // namespace varkoll::applet
