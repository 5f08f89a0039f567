// Helpers shared by the sources of the package (not part of its interface).
#pragma once

#include <string>

#include "bytes/bytes.h"
#include "codec/message/message5/message5.h"

namespace varkoll::sender {

// The entry of a reply's status code, as the status-code table words it; query: the
// fiscal-sign query's wording, which names no lowering of the limits.
void logStatus(const codec::message::message5::StatusInfo& si, const std::string& tid, bool query);

}  // namespace varkoll::sender

namespace varkoll::sender::detail {

// Bytes taken as text, unchanged.
inline std::string Text(bytes::View b) { return std::string(b.begin(), b.end()); }
inline bytes::Bytes Bytes(const std::string& s) { return bytes::Bytes(s.begin(), s.end()); }

}  // namespace varkoll::sender::detail
