// Package terminal: finds fiscal drives among the card readers and runs one operation on a
// drive at a time. Every card access of the system goes through Execute or Each.
//
// Both work in passes. A pass holds the one process-wide terminal lock, opens its own PC/SC
// context, connects the cards that the readers hold one by one, identifies each by its ATR
// and by the factory id in its CPLC data, and disconnects each with a card reset before it
// moves on, so no applet stays selected and no connection outlives a pass. Callers that
// hold a lock of their own (the API's drive lock) take it before calling in here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "codec/factory_id.h"
#include "errors/errors.h"
#include "smartcard/smartcard.h"
#include "usbcontrol/usbcontrol.h"

namespace varkoll::terminal {

// Process-wide switches, off by default; the API mode sets them once at start.
// A card whose ATR is not in the table is used all the same, with the SAM applet id.
extern std::atomic<bool> ConnectUnknownJavacard;
// No empty SELECT after an operation.
extern std::atomic<bool> DisableDeselectApplet;
// No CPLC read and no factory-id check when selecting: the first card of a known type is
// the drive, with the SAM applet id; Each reports the factory id of 18 bytes FF and stops
// after the first card it handled.
extern std::atomic<bool> PromiscuousMode;
// The USB power control that Execute uses once when no card answered; none by default.
// Set once at start, before any card access.
extern std::shared_ptr<usbcontrol::USBControl> USBPowerControl;

extern const errors::Error ErrNoCardFound;           // "no card found"
extern const errors::Error ErrFailedToSelectApplet;  // "failed to select applet"
extern const errors::Error ErrUnresponsiveCard;      // "SCARD_W_UNRESPONSIVE_CARD"

// The application id sent in SELECT by name.
using AppletID = bytes::Bytes;
extern const AppletID PrimaryAppletID;  // "fiscaldrive001"
extern const AppletID SamAppletID;      // "fiscaldriveS01"

struct ATRInfo {
  smartcard::ATR ATR;
  std::string Name;
  terminal::AppletID AppletID;
  // "<atr hex>: <name>"
  std::string String() const;
};

class ATRDB {
 public:
  explicit ATRDB(std::vector<ATRInfo> entries) : entries_(std::move(entries)) {}
  // The first entry whose ATR equals atr byte for byte (length included).
  std::optional<ATRInfo> Find(const smartcard::ATR& atr) const;
  const std::vector<ATRInfo>& Entries() const { return entries_; }

 private:
  std::vector<ATRInfo> entries_;
};

// The 16 known card types, in search order.
const ATRDB& KnownATRs();

// An operation on the drive's card with the fiscal applet selected and its version read.
// It must not keep the card, nor return ErrNoCardFound or ErrUnresponsiveCard itself, nor
// call Execute or Each.
using Operation = std::function<errors::Error(smartcard::Card& card, uint16_t version)>;
// An operation on a reader's card, without an applet selected.
using EachOperation = std::function<errors::Error(smartcard::Reader& reader, smartcard::Card& card,
                                                  const codec::FactoryID& id)>;

// Runs op on the drive whose factory id is id and returns op's error unchanged, or the
// terminal's: ErrNoCardFound, a chain on ErrFailedToSelectApplet, "failed to get applet
// version" over the card's error, ErrUnresponsiveCard, or a PC/SC context or listing error.
// With USB power control enabled, a pass ending in ErrNoCardFound or ErrUnresponsiveCard is
// followed by one power cycle and one more pass.
errors::Error Execute(const codec::FactoryID& id, const Operation& op);

// Calls op for every reader, in PC/SC's order, whose card is of a known type and has a
// readable factory id. op's errors are logged, not returned. Returns ErrNoCardFound when no
// reader holds a card, ErrUnresponsiveCard when no card was handled and one did not answer,
// a context or listing error, else none.
errors::Error Each(const EachOperation& op);

// Reads the CPLC data of a connected card (GET DATA with class 80, class 00 after 6D00).
tl::expected<bytes::Bytes, errors::Error> GetCPLC(smartcard::Card& card, smartcard::Reader& reader);

// Empties the cache of applet ids learnt by the SAM fallback. For tests.
void ForgetAppletIDs();

}  // namespace varkoll::terminal
