// Package util: helpers for the receiving side of the fiscal-server exchange: a drive's
// public key as a national-standard key, and the acknowledgement message that a fiscal
// server returns for an accepted receipt or Z-report (handed to the drive unchanged).
#pragma once

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/terminal_id.h"
#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "errors/errors.h"

namespace varkoll::codec::util {

// Length of the acknowledgement message: one AES block and a SHA-256 digest.
inline constexpr size_t kAckMessageSize = 48;
// The shared key must hold at least one AES-128 key.
inline constexpr size_t kMinSharedKeySize = 16;

// The card's key is x then y, 32 bytes each, big-endian; any other length fails with the
// key constructor's "Invalid public key length".
tl::expected<crypto::uzdst::signature::uzdst10922009a2::PublicKey, errors::Error> ToPublicKey(
    bytes::View cardKey, crypto::uzdst::signature::uzdst10922009a2::CurvePtr curve);

// AES-128 (under the shared key's first 16 bytes) of the terminal id followed by the
// number's 8 bytes, then SHA-256 of the whole shared key followed by the same 16 bytes.
// A shared key shorter than 16 bytes is refused.
tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessage(bytes::View sharedKey,
                                                               const TerminalID& terminalID,
                                                               const bcd::BCD8& number);
// The same over the 16 data bytes in reverse order (Z-reports of applets 0x0321 and later).
tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessageForZReport(bytes::View sharedKey,
                                                                         const TerminalID& terminalID,
                                                                         const bcd::BCD8& number);

}  // namespace varkoll::codec::util
