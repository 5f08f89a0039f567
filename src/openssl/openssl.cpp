#include "openssl/openssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace varkoll::openssl {
namespace {

// Reads and removes every entry of the queue; brief keeps the reason alone.
std::string Drain(bool brief) {
  // The TLS library's reason texts are loaded on its first use; load them here so that an
  // entry reads the same before that.
  static const bool loaded = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1;
  (void)loaded;
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::string entry;
    const char* reason = brief ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) {
      entry = reason;
    } else {
      std::array<char, 256> text{};
      ERR_error_string_n(code, text.data(), text.size());
      entry = text.data();
    }
    if (!brief && data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0') {
      entry += " (";
      entry += data;
      entry += ")";
    }
    if (!out.empty()) out += "; ";
    out += entry;
  }
  return out;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void ECKeyFree::operator()(EC_KEY* k) const { EC_KEY_free(k); }
#pragma GCC diagnostic pop

std::string DrainErrors() { return Drain(false); }
std::string DrainReasons() { return Drain(true); }

errors::Error LastError(std::string_view what) {
  const std::string queue = DrainErrors();
  if (queue.empty()) return errors::Errorf("%s failed", what);
  return errors::Errorf("%s: %s", what, queue);
}

errors::Error RandomBytes(std::span<uint8_t> out) {
  if (out.size() > size_t{INT_MAX}) return errors::Errorf("RAND_bytes: request of %v bytes is too large", out.size());
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return nullptr;
  return LastError("RAND_bytes");
}

errors::Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto err = RandomBytes(std::span<uint8_t>(out))) return tl::unexpected(err);
  return out;
}

}  // namespace varkoll::openssl
