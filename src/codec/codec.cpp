/*
 * Defines the two base error values declared in codec.h.
 */
#include "codec/codec.h"

namespace varkoll::codec {

const errors::Error ErrBadFactoryID = errors::New("bad factory id");
const errors::Error ErrBadTerminalID = errors::New("bad terminal id");

}  // namespace varkoll::codec
