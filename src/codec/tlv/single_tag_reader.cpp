#include "codec/tlv/tlv.h"

namespace varkoll::codec::tlv {

errors::Error SingleTagReader::Read(const TV& tv, const std::function<errors::Error(const TV&)>& action) {
  // The reader may be handed a chain: each refusal gets a copy of its own.
  if (read_[tv.Tag]) return errors::Wrapf(errors::Detach(duplicate_), "tag %02x found more than 1 time", tv.Tag);
  if (auto err = action(tv)) return err;
  read_[tv.Tag] = true;
  return nullptr;
}

}  // namespace varkoll::codec::tlv
