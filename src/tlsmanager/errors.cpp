/*
 * Defines the two sentinel errors that tlsmanager failures are based on.
 */
#include "tlsmanager/errors.h"

namespace varkoll::tlsmanager {

const errors::Error ErrBadPemFile = errors::New("bad pem file");
const errors::Error ErrBadData = errors::New("bad data");

}  // namespace varkoll::tlsmanager
