/*
 * Supplies the server's key material, either from a built-in set or from the [keys] section of an
 * INI file. LoadKeySet walks the kFields table in order, so the first missing or malformed key
 * stops the load. Each accepted value is moved into its KeySet member through a member pointer.
 * Errors carry only the key name, the file path and the expected size.
 */
#include "test_receipt_server/keys.h"

#include "hex/hex.h"
#include "module/ini.h"

namespace varkoll::test_receipt_server {
namespace {

// Text that does not decode yields empty bytes, not an error, and the built-in values are not
// checked against the sizes in kFields.
bytes::Bytes FromHex(std::string_view text) { return hex::Decode(text).value_or(bytes::Bytes{}); }

// One row per KeySet member: the INI key name, the exact decoded length in bytes, and the member
// pointer the value is stored through.
struct KeyField {
  const char* name;
  size_t size;
  bytes::Bytes KeySet::*field;
};

// The row order decides which error LoadKeySet reports first; 32 bytes for scalars and the shared
// X, 64 for points as X then Y.
constexpr KeyField kFields[] = {
    {"server_private", 32, &KeySet::ServerPrivate},
    {"server_public", 64, &KeySet::ServerPublic},
    {"card_private", 32, &KeySet::CardPrivate},
    {"card_public", 64, &KeySet::CardPublic},
    {"p256_server_private", 32, &KeySet::P256ServerPrivate},
    {"p256_card_public", 64, &KeySet::P256CardPublic},
    {"p256_expected_x", 32, &KeySet::P256ExpectedX},
};

}  // namespace

const KeySet& DefaultKeySet() {
  // Built once on first call, even with concurrent callers; the values follow KeySet's member
  // order, which this aggregate initialisation depends on.
  static const KeySet keys{
      FromHex("709b1f723136104c71e85665ba095f129097ca7bd3a119e124fb2b106178aeda"),
      FromHex("1fbe999d74994e3d8c0998e6feb7c2a618c60a686163000dc625dd6de4533271"
              "6878d0f6ff763d8fe9ed4aadc03d7ad79302db0f9bdc97be68ab958a97d5f7c0"),
      FromHex("25b6869513bc4a1badc46509a5cf6dc5b06dc582fd52d88a7934d8dc2a1dcbee"),
      FromHex("1b2488d0dfe7c1b38c67ce8aa56f4739b7790134fc965d6c31031efc5d6cc460"
              "7fa9bfb8b35885e43ff21dd34d2e6e4bbe28bd619fbcb18e2a7cae9016f88f2a"),
      FromHex("10fc7cb2e8465e9b3ff2c1b9e4ecdce0c640c12513615d69a9ae64a3d819bbad"),
      FromHex("5f97e454edbff9c40f13f7b5c64769f85ce2d4320e1295cbaa0650698e3c5683"
              "a3dfaa5777c34bb357554067f97f374a35093cbd6034ab976bb5d4ec4a5cc9cd"),
      FromHex("fd5d82b4f5fb635fa12585dbb1b2ed8cd3afa98312de584fa931bcfcf5d11209"),
  };
  return keys;
}

tl::expected<KeySet, errors::Error> LoadKeySet(const std::string& path) {
  auto ini = module::IniFile::Load(path);
  if (!ini) {
    // A parse error quotes the offending line, which may hold a key: only a failure to
    // open or read the file is passed on as it is.
    if (errors::As<errors::SyscallError>(ini.error())) return tl::unexpected(ini.error());
    return tl::unexpected(errors::Errorf("key file %v is not a valid INI file", path));
  }
  KeySet keys;
  for (const KeyField& f : kFields) {
    auto text = ini->Get("keys", f.name);
    // An empty value counts as missing, so "server_private =" gives the missing-key error, not the
    // size error.
    if (!text || text->empty()) return tl::unexpected(errors::Errorf("missing key %v in key file %v", f.name, path));
    auto value = hex::Decode(*text);
    if (!value || value->size() != f.size) {
      return tl::unexpected(
          errors::Errorf("bad key %v in key file %v, it should be %v bytes of hexadecimal", f.name, path, f.size));
    }
    // Stores through the member pointer, so no member is handled by name.
    keys.*f.field = std::move(*value);
  }
  return keys;
}

}  // namespace varkoll::test_receipt_server
