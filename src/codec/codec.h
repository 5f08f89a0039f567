// Package codec: the identities of a fiscal drive and the package's base errors.
//
// `FactoryID` (factory_id.h) is the chip identity from the card's CPLC data, by which the
// API names a drive; `TerminalID` (terminal_id.h) is the fiscal identity that names the drive
// towards the fiscal server.
#pragma once

#include "errors/errors.h"

namespace varkoll::codec {

extern const errors::Error ErrBadFactoryID;   // "bad factory id"
extern const errors::Error ErrBadTerminalID;  // "bad terminal id"

}  // namespace varkoll::codec
