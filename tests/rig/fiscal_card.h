// The card side of the rig: a fiscal drive as the terminal meets it, answering from its own
// tables (written apart from the system's parsers, so that both can be checked against each
// other). The applet command set adds its commands with AddAppletCommand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bytes/bytes.h"

namespace varkoll::rig {

// Status words the card uses.
inline constexpr uint16_t kSwOK = 0x9000;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr uint16_t kSwClaNotSupported = 0x6E00;
inline constexpr uint16_t kSwWrongLength = 0x6700;

// The two applet ids a fiscal drive may answer to.
inline const std::string kPrimaryAID = "fiscaldrive001";
inline const std::string kSamAID = "fiscaldriveS01";

// A known fiscal-drive ATR (the first FEITIAN blue token; primary applet id) and one that
// selects the SAM applet id first (FEITIAN_JAVACARD_3).
inline const std::string kATRPrimary = "3bfc180000813180459067464a01003170000000002a";
inline const std::string kATRSam = "3bfc180000813180459067464a010146040000000028";
// 42 bytes of CPLC data; the factory id is the first 18 of them.
inline const std::string kCPLC =
    "4790503247905032000011223344556677889900aabb4790503247905032000011223344556677880000";

struct CardProfile {
  bytes::Bytes atr;           // empty: the reader has no card
  bytes::Bytes cplc;          // the CPLC data without tag and length
  bool cplc_class00 = false;  // answer 6D00 to GET DATA with class 80, serve class 00
  uint16_t cplc_sw = kSwOK;   // a refusal of GET DATA, when not 9000
  bool has_primary = true;    // SELECT of the primary applet id succeeds
  bool has_sam = true;        // SELECT of the SAM applet id succeeds
  uint16_t version = 0x0321;  // answer to the version command
};

// One parsed command. Lc/Le follow ISO 7816-4 short form.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  bytes::Bytes data;
  std::optional<uint8_t> le;
};

// An answer: data followed by the status word.
bytes::Bytes Answer(uint16_t sw, bytes::View data = {});

class FiscalCard {
 public:
  using Handler = std::function<bytes::Bytes(FiscalCard&, const Apdu&)>;

  explicit FiscalCard(CardProfile profile);

  const bytes::Bytes& ATR() const { return profile_.atr; }
  // Power-on and reset: no applet selected.
  void Reset() { selected_.reset(); }
  // The answer to one command (never empty).
  bytes::Bytes Process(bytes::View command);

  // A command of the selected fiscal applet, by instruction byte (class 00).
  void AddAppletCommand(uint8_t ins, Handler handler) { commands_[ins] = std::move(handler); }

  const CardProfile& profile() const { return profile_; }
  // The applet id selected now, if any.
  const std::optional<std::string>& selected() const { return selected_; }

 private:
  bytes::Bytes getData(const Apdu& a);
  bytes::Bytes select(const Apdu& a);

  CardProfile profile_;
  std::optional<std::string> selected_;
  std::map<uint8_t, Handler> commands_;
};

// Parses a short command; nothing for fewer than 4 bytes or a length byte that does not fit.
std::optional<Apdu> ParseApdu(bytes::View command);

}  // namespace varkoll::rig
