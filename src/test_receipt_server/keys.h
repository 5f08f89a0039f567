// The key material of the test receipt server: its national-curve key pair and that of its
// test card (key algorithm 0), and its P-256 scalar with the test card's P-256 point and the
// shared X they give (key algorithms 1 and 2). All values most significant byte first.
//
// The built-in set is for tests only; a key file replaces it:
//   [keys]
//   server_private = <32 bytes hex>      server_public = <64 bytes hex, X then Y>
//   card_private = <32 bytes hex>        card_public = <64 bytes hex, X then Y>
//   p256_server_private = <32 bytes hex> p256_card_public = <64 bytes hex, X then Y>
//   p256_expected_x = <32 bytes hex>
// Load errors name the key and the file, never a value.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::test_receipt_server {

struct KeySet {
  bytes::Bytes ServerPrivate;      // 32
  bytes::Bytes ServerPublic;       // 64
  bytes::Bytes CardPrivate;        // 32
  bytes::Bytes CardPublic;         // 64
  bytes::Bytes P256ServerPrivate;  // 32
  bytes::Bytes P256CardPublic;     // 64
  bytes::Bytes P256ExpectedX;      // 32
};

// The built-in test keys; they pass VerifyKey.
const KeySet& DefaultKeySet();

// Reads the [keys] section of an INI file; all seven keys are required.
tl::expected<KeySet, errors::Error> LoadKeySet(const std::string& path);

}  // namespace varkoll::test_receipt_server
