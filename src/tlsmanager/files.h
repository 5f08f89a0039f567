// The few file operations of the TLS directory and the client PFX, with the system-call
// error texts of the rest of the system ("open tls/root.key: permission denied").
#pragma once

#include <string>
#include <sys/types.h>

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::tlsmanager {

// The whole file.
tl::expected<bytes::Bytes, errors::Error> ReadFile(const std::string& path);

// Writes the file whole: created with mode, or truncated and rewritten when it exists and
// may be written; flushed to the disk before it returns.
errors::Error WriteFile(const std::string& path, bytes::View data, mode_t mode);

// Replaces the file's contents without ever leaving it cut: the data goes to a new file
// beside it (mode), which is flushed and renamed over the path. An existing file that may
// not be written is refused with the open error and left as it is. Errors name the path.
errors::Error ReplaceFile(const std::string& path, bytes::View data, mode_t mode);

// Creates the directory and its missing parents with mode; an existing directory is fine.
errors::Error MkdirAll(const std::string& path, mode_t mode);

// Whether the path can be looked up.
bool Exists(const std::string& path);

}  // namespace varkoll::tlsmanager
