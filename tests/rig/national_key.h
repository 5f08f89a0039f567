// The national-standard curve "UZDST-1092-2009-2-Test" for the rig's card keys of key
// algorithm 0: scalars and coordinates most significant byte first, the shared key X then
// Y, signatures s then r over the SHA-256 digest of the message taken little-endian.
#pragma once

#include "bytes/bytes.h"

namespace varkoll::rig::national {

// X then Y, 64 bytes; empty when the scalar is no key.
bytes::Bytes PublicKey(bytes::View scalar);
// The point peer times scalar, X then Y; empty on failure.
bytes::Bytes Shared(bytes::View scalar, bytes::View peer);
bytes::Bytes Sign(bytes::View scalar, bytes::View message);
bool Verify(bytes::View point, bytes::View message, bytes::View signature);

}  // namespace varkoll::rig::national
