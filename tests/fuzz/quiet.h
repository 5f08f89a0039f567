// The service code logs every refusal; a fuzz target runs it millions of times, so the log
// goes nowhere.
#pragma once

#include <fcntl.h>

#include "logger/logger.h"

namespace varkoll::fuzz {

inline void QuietLog() {
  logger::SetLevel(0);
  logger::SetOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
}

}  // namespace varkoll::fuzz
