/*
 * Applies the log-level and log options to the shared logger. Run sets the level, turns on caller
 * reporting from level 8 up, and points the output at stdout or at a log file opened for
 * appending.
 */
#include "mods/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logger/logger.h"

namespace varkoll::mods {

void LoggingModule::Init(module::Params& params) {
  logLevel_ = params.GetUInt("log-level");
  logTo_ = params.GetString("log");
}

module::RunResult LoggingModule::Run() {
  logger::SetLevel(logLevel_);
  logger::SetCallerReporting(logLevel_ >= logger::kCallReport);
  if (logTo_.empty() || logTo_ == "-") {
    logger::SetOutput(STDOUT_FILENO);
    return {true, false, nullptr};
  }
  // The log file stays open for the life of the process.
  int fd = ::open(logTo_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  // If the file cannot be opened, the error goes to stderr and logging falls back to stdout.
  if (fd < 0) {
    errors::Error err = errors::FromErrno(errno, "open", logTo_);
    logger::SetOutput(STDERR_FILENO);
    logger::Error("failed to append log file: ", " ", err);
    logger::SetOutput(STDOUT_FILENO);
    return {true, false, nullptr};
  }
  logger::SetOutput(fd);
  return {true, false, nullptr};
}

}  // namespace varkoll::mods
