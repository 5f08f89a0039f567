// PEM text as the TLS layer reads it: blocks one after another, and the private key of a
// key file, with the texts a user of either TLS side sees when a file is not understood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/result.h"
#include "openssl/openssl.h"

namespace varkoll::openssl {

// One PEM block: its type line and its decoded bytes.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> der;
};

// The first PEM block of the text from pos on, text before it ignored; nullopt when there is
// none. Afterwards pos is where the next block search starts.
std::optional<PemBlock> NextPemBlock(std::span<const uint8_t> text, size_t& pos);

// The key of the first private-key block ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE
// KEY", ...) of the text: PKCS#8, PKCS#1 or SEC 1, never asking for a password. No such block:
// "tls: failed to find any PEM data in key input"; a block that does not parse as a key
// OpenSSL knows (an encrypted one, or a national key, which has no private-key form here):
// "tls: failed to parse private key". The decoded key bytes are wiped after use.
errors::Result<PKey> ReadPrivateKeyPEM(std::span<const uint8_t> text);

}  // namespace varkoll::openssl
