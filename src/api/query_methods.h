// What the record query methods of receipts and Z-reports share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/api.h"

namespace varkoll::api {

using BytesCommand =
    std::function<tl::expected<bytes::Bytes, errors::Error>(applet::applet0300::Applet& applet)>;

// A drive method whose answer is a byte string: on the drive named by factoryID, in the
// drive-method frame, out gets the answer as lower-case hexadecimal.
errors::Error BytesFromDrive(const Api& api, std::string_view factoryID, std::string& appletVersion,
                             std::string& out, const BytesCommand& command);

}  // namespace varkoll::api
