// SHA-1 and SHA-256 one-shot digests.
#pragma once

#include "bytes/bytes.h"

namespace varkoll::test_receipt_server {

bytes::Bytes Sha1(bytes::View data);
bytes::Bytes Sha256(bytes::View data);

}  // namespace varkoll::test_receipt_server
