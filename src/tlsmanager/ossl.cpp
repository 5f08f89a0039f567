/*
 * Turns OpenSSL's error queue into one error prefixed with the failing step.
 */
#include "tlsmanager/ossl.h"

#include <openssl/err.h>

#include <string>

namespace varkoll::tlsmanager::ossl {

// Drains the whole queue in order, joining entries with "; ", which leaves it empty; an empty
// queue gives "<what> failed".
errors::Error LastError(std::string_view what) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) return errors::Errorf("%s failed", what);
  return errors::Errorf("%s: %s", what, text);
}

}  // namespace varkoll::tlsmanager::ossl
