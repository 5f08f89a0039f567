/*
 * Builds the 18-byte chip identity from raw bytes or hex text and renders it as hex, as one line
 * per part, or through the fmt verbs.
 */
#include "codec/factory_id.h"

#include <algorithm>

#include "codec/text_form.h"
#include "hex/hex.h"

namespace varkoll::codec {

// Input shorter than kSize fails, and anything past the first kSize bytes is dropped, so 20 bytes
// of input keep only the first 18.
tl::expected<FactoryID, errors::Error> NewFactoryID(bytes::View data) {
  if (data.size() < FactoryID::kSize) {
    return tl::unexpected(errors::Wrapf(ErrBadFactoryID, "bad factory id value size %v, it should be %v",
                                        data.size(), FactoryID::kSize));
  }
  FactoryID id;
  std::copy_n(data.begin(), FactoryID::kSize, id.b_.begin());
  return id;
}

// A hex decoding error is wrapped. The decoded bytes then face the same size rule, so fewer than
// 36 digits fail.
tl::expected<FactoryID, errors::Error> NewFactoryID2(std::string_view text) {
  auto raw = hex::Decode(text);
  if (!raw) return tl::unexpected(errors::Wrapf(errors::New(raw.error()), "bad factory id hex string"));
  return NewFactoryID(*raw);
}

std::string FactoryID::String() const { return hex::Encode(b_); }

std::string FactoryID::Description() const {
  return fmt::Sprintf("%-14s:%x\n", "BatchNumber", GetBatchNumber()) +
         fmt::Sprintf("%-14s:%x\n", "WaferID", GetWaferID()) + fmt::Sprintf("%-14s:%x\n", "XY", GetXY()) +
         fmt::Sprintf("%-14s:%x\n", "GeneratedTime", GetGeneratedTime());
}

// Only %+v and %+s append Description after the hex text.
void FactoryID::Format(fmt::State& st, char verb) const {
  FormatText(st, verb, (verb == 'v' || verb == 's') && st.Flag('+') ? String() + Description() : String());
}

}  // namespace varkoll::codec
