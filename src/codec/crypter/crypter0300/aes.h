// AES block by block (ECB, no padding) over OpenSSL, for the header and the body key.
#pragma once

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::codec::crypter::crypter0300 {

inline constexpr size_t kAESBlockSize = 16;

// Enciphers every 16-byte block of data on its own. The key must be 16, 24 or 32 bytes;
// data must be whole blocks.
tl::expected<bytes::Bytes, errors::Error> AESEncryptBlocks(bytes::View key, bytes::View data);
// Deciphers every 16-byte block of data on its own. The key must be 16, 24 or 32 bytes;
// data must be whole blocks.
tl::expected<bytes::Bytes, errors::Error> AESDecryptBlocks(bytes::View key, bytes::View data);

}  // namespace varkoll::codec::crypter::crypter0300
