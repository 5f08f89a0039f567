// Package usbcontrol: switches the power of the card reader's USB port off and on by running
// the two command lines the operator configured, through the system shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varkoll::usbcontrol {

class USBControl {
 public:
  virtual ~USBControl() = default;
  virtual bool IsEnabled() const = 0;
  // Run the configured command and block until it has ended (there is no time-out); do
  // nothing when disabled. Failures only reach the log.
  virtual void PowerOffUSB() const = 0;
  virtual void PowerOnUSB() const = 0;
};

// Enabled exactly when both command lines are non-empty.
std::shared_ptr<USBControl> NewUSBControl(std::string off_cmd, std::string on_cmd);

// The lines of a command's captured output: split at line feeds, a carriage return before a
// line feed dropped, a last line without a line feed kept; a line longer than 64 KiB ends
// the listing.
std::vector<std::string> SplitLines(std::string_view out);

}  // namespace varkoll::usbcontrol
