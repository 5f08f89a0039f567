/*
 * Parses short APDUs and answers them as a fiscal drive. SELECT and the CPLC GET DATA are served
 * directly; everything else needs a selected applet id and goes to handlers registered by
 * instruction byte. The selected applet id is the only session state, cleared by an empty SELECT
 * or by Reset.
 */
#include "rig/fiscal_card.h"

namespace varkoll::rig {
namespace {
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsGetData = 0xCA;
constexpr uint8_t kInsVersion = 0x00;
constexpr uint8_t kCplcTag[2] = {0x9F, 0x7F};
}  // namespace

bytes::Bytes Answer(uint16_t sw, bytes::View data) {
  bytes::Bytes out(data.begin(), data.end());
  // The status word goes big-endian after the data; for example, 9000 gives 90 00.
  out.push_back(uint8_t(sw >> 8));
  out.push_back(uint8_t(sw));
  return out;
}

std::optional<Apdu> ParseApdu(bytes::View c) {
  if (c.size() < 4) return std::nullopt;
  Apdu a{c[0], c[1], c[2], c[3], {}, std::nullopt};
  if (c.size() == 4) return a;
  // Exactly five bytes is always read as header plus Le, so 00A4040000 is a SELECT with no data.
  if (c.size() == 5) {
    a.le = c[4];
    return a;
  }
  size_t lc = c[4];
  // Lc must account for all remaining bytes, with at most one Le byte after them. Example:
  // 0082000005AABB declares 5 data bytes but carries 2, so it is rejected.
  if (c.size() == 5 + lc) {
    a.data.assign(c.begin() + 5, c.end());
  } else if (c.size() == 6 + lc) {
    a.data.assign(c.begin() + 5, c.end() - 1);
    a.le = c.back();
  } else {
    return std::nullopt;
  }
  return a;
}

FiscalCard::FiscalCard(CardProfile profile) : profile_(std::move(profile)) {
  // The version command is built in; an applet that registers 00 would replace it.
  AddAppletCommand(kInsVersion, [](FiscalCard& card, const Apdu&) {
    uint16_t v = card.profile().version;
    const uint8_t data[2] = {uint8_t(v >> 8), uint8_t(v)};
    return Answer(kSwOK, data);
  });
}

bytes::Bytes FiscalCard::Process(bytes::View command) {
  auto a = ParseApdu(command);
  if (!a) return Answer(kSwWrongLength);
  if (a->ins == kInsSelect && a->cla == 0x00) return select(*a);
  // GET DATA of the CPLC tag works with no applet selected and in any class; getData then handles
  // the class.
  if (a->ins == kInsGetData && a->p1 == kCplcTag[0] && a->p2 == kCplcTag[1]) return getData(*a);
  // Without a selection even registered commands answer 6D00, before the class is checked.
  if (!selected_) return Answer(kSwInsNotSupported);
  if (a->cla != 0x00) return Answer(kSwClaNotSupported);
  auto it = commands_.find(a->ins);
  if (it == commands_.end()) return Answer(kSwInsNotSupported);
  return it->second(*this, *a);
}

bytes::Bytes FiscalCard::getData(const Apdu& a) {
  if (profile_.cplc_sw != kSwOK) return Answer(profile_.cplc_sw);
  if (a.cla == 0x80) {
    if (profile_.cplc_class00) return Answer(kSwInsNotSupported);
    // The class-80 answer carries the CPLC tag and its length, as real cards send it.
    bytes::Bytes tagged{kCplcTag[0], kCplcTag[1], uint8_t(profile_.cplc.size())};
    tagged.insert(tagged.end(), profile_.cplc.begin(), profile_.cplc.end());
    return Answer(kSwOK, tagged);
  }
  if (a.cla == 0x00 && profile_.cplc_class00) return Answer(kSwOK, profile_.cplc);
  return Answer(kSwClaNotSupported);
}

bytes::Bytes FiscalCard::select(const Apdu& a) {
  if (a.p1 != 0x04 || a.p2 != 0x00) return Answer(kSwFileNotFound);
  if (a.data.empty()) {  // the empty SELECT leaves the applet
    selected_.reset();
    return Answer(kSwOK);
  }
  std::string aid(a.data.begin(), a.data.end());
  const bool known = (aid == kPrimaryAID && profile_.has_primary) || (aid == kSamAID && profile_.has_sam);
  // An unknown id leaves the current selection in place.
  if (!known) return Answer(kSwFileNotFound);
  selected_ = aid;
  return Answer(kSwOK);
}

}  // namespace varkoll::rig
