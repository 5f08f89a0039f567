// P-256 for the rig's card keys (key algorithms 1 and 2): public key, shared X, ECDSA with
// SHA-256 or SHA-1. Keys and signatures in raw form: scalar 32 bytes, point X then Y,
// signature r then s, all most significant byte first.
#pragma once

#include "bytes/bytes.h"

namespace varkoll::rig::p256 {

// Empty when the scalar is no valid key.
bytes::Bytes PublicKey(bytes::View scalar);
// The X of peer times scalar, 32 bytes; empty on a bad point.
bytes::Bytes SharedX(bytes::View scalar, bytes::View peer);
// Empty on failure.
bytes::Bytes Sign(bytes::View scalar, bytes::View message, bool sha1);
bool Verify(bytes::View point, bytes::View message, bytes::View signature, bool sha1);

}  // namespace varkoll::rig::p256
