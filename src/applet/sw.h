// Card status words carried as errors, named by the fiscal applet's status table.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace varkoll::applet {

// The status word of a command that succeeded.
inline constexpr uint16_t kStatusOK = 0x9000;

// The status word SW1 SW2 that the card returned in place of 9000. Immutable.
class SW final : public errors::Node {
 public:
  explicit SW(uint16_t code) : Code(code) {}
  // The status name: "ERROR_RECEIPT_MEMORY_FULL", or "ERROR_ISO7816_6A82" for words outside
  // the applet's table.
  std::string Text() const override;
  std::string Error() const { return Text(); }

  const uint16_t Code;
};

// A chain whose cause is SW(code) and whose one message is the status name. Callers add
// their own context; the cause stays the SW, found with errors::As<applet::SW>.
errors::Error NewSW(uint16_t code);

// The status name of a word, as SW prints it.
std::string StatusName(uint16_t code);

}  // namespace varkoll::applet
