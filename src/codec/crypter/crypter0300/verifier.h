// The contract through which every signed drive record is checked. The test receipt server
// supplies the implementations (national-standard and ECDSA P-256 keys).
#pragma once

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::codec::crypter::crypter0300 {

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // The public key in its raw byte form; shown only in error texts.
  virtual bytes::Bytes Raw() const = 0;
  // Checks signature over the whole message; the verifier digests the message itself.
  // false without error is an invalid signature; an error means no check could be made.
  virtual tl::expected<bool, errors::Error> VerifyMessage(bytes::View message,
                                                          bytes::View signature) const = 0;
};

}  // namespace varkoll::codec::crypter::crypter0300
