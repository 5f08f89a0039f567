/*
 * Finds the fiscal drive among the cards in the PC/SC readers and runs operations on it.
 * ExecutePass and Each each make one pass under terminal_mu: WithContext opens a context, and each
 * reader holding a card is connected through ConnectNoting, identified by ATR and CPLC factory id,
 * and disconnected before the next. For Execute, SelectAndRun selects the applet, falling back
 * from the primary to the SAM id and caching that choice in applet_id_cache, reads the applet
 * version, runs the operation and deselects. Execute may add one USB power cycle, outside the
 * lock, and a second pass.
 */
#include "terminal/terminal.h"

#include <map>
#include <mutex>
#include <thread>

#include "applet/applet.h"
#include "applet/sw.h"
#include "errors/result.h"
#include "fmt/fmt.h"
#include "hex/hex.h"
#include "logger/logger.h"

namespace varkoll::terminal {

std::atomic<bool> ConnectUnknownJavacard{false};
std::atomic<bool> DisableDeselectApplet{false};
std::atomic<bool> PromiscuousMode{false};
std::shared_ptr<usbcontrol::USBControl> USBPowerControl;

const errors::Error ErrNoCardFound = errors::New("no card found");
const errors::Error ErrFailedToSelectApplet = errors::New("failed to select applet");
const errors::Error ErrUnresponsiveCard = errors::New("SCARD_W_UNRESPONSIVE_CARD");

const AppletID PrimaryAppletID = bytes::FromString("fiscaldrive001");
const AppletID SamAppletID = bytes::FromString("fiscaldriveS01");

namespace {

// The status word a card gives when it refuses the class byte; GetCPLC then retries with class 00.
constexpr uint16_t kStatusClassNotSupported = 0x6D00;
// Sent as P1 and P2 of GET DATA; an answer starting with it has these bytes and the following
// length byte cut off.
constexpr uint8_t kCplcTag[2] = {0x9F, 0x7F};
constexpr size_t kCplcHeaderSize = 3;  // the tag and its length byte
constexpr auto kUSBWait = std::chrono::seconds(1);

// One lock for every pass in the process; the applet id cache lives under it too.
std::mutex terminal_mu;
// Keyed by the factory id's String(); holds SamAppletID for drives that refused the id from their
// table row. Touched only under terminal_mu.
std::map<std::string, AppletID> applet_id_cache;

ATRInfo Row(const char* atr, const char* name, const AppletID& aid) {
  return ATRInfo{smartcard::ATR{*hex::Decode(atr)}, name, aid};
}

smartcard::CommandAPDU Select(const AppletID& aid) {
  return smartcard::Command3(0x00, 0xA4, 0x04, 0x00, aid);
}
smartcard::CommandAPDU EmptySelect() { return smartcard::Command3(0x00, 0xA4, 0x04, 0x00); }

// The card's table entry, or one made for an unknown card when those are let in.
std::optional<ATRInfo> Identify(smartcard::Card& card) {
  smartcard::ATR atr = card.ATR();
  std::optional<ATRInfo> info = KnownATRs().Find(atr);
  if (!info) {
    if (!ConnectUnknownJavacard.load()) {
      logger::Debugf("skipped unknown ATR: %v", atr);
      return std::nullopt;
    }
    // An unknown card gets the name UNKNOWN_ plus its ATR, and the SAM applet id.
    info = ATRInfo{atr, fmt::Sprintf("UNKNOWN_%v", atr), SamAppletID};
  }
  logger::Debugf("card name: %v", info->String());
  return info;
}

// Connect, noting a card that did not answer or spoke another protocol.
std::unique_ptr<smartcard::Card> ConnectNoting(smartcard::Reader& reader, bool& unresponsive) {
  auto card = reader.Connect();
  if (card) return std::move(*card);
  logger::Warnf("failed to connect card in reader '%v': %v", reader.Name(), card.error().Text());
  // Decided by the PC/SC code, never by the text.
  const auto* pcsc = errors::As<smartcard::PCSCError>(card.error());
  // Errors that are not PC/SC errors count as success and never set the flag; once set, it stays
  // set for the whole pass.
  const uint32_t code = pcsc ? pcsc->Code() : smartcard::kSuccess;
  if (code == smartcard::kWarnUnresponsiveCard || code == smartcard::kErrProtoMismatch) {
    logger::Debugf("caught error %v", smartcard::CodeName(code));
    unresponsive = true;
  }
  return nullptr;
}

// Checks only that both SELECTs were transmitted, not their status words, and returns kSize bytes
// of 0xFF as the factory id data.
tl::expected<bytes::Bytes, errors::Error> PromiscuousCPLC(smartcard::Card& card) {
  if (auto r = applet::TransmitLogged(card, Select(SamAppletID)); !r) {
    return tl::unexpected(errors::Wrapf(r.error(), "failed to execute select applet command"));
  }
  if (auto r = applet::TransmitLogged(card, EmptySelect()); !r) {
    return tl::unexpected(errors::Wrapf(r.error(), "failed to execute deselect applet command"));
  }
  return bytes::Bytes(codec::FactoryID::kSize, 0xFF);
}

tl::expected<smartcard::ResponseAPDU, errors::Error> CPLCCommand(smartcard::Card& card,
                                                                 const smartcard::CommandAPDU& command) {
  auto r = applet::TransmitLogged(card, command);
  if (!r) logger::Errorf("failed to execute CPLC command: %v", r.error());
  return r;
}

errors::Error CPLCRefused(smartcard::Reader& reader, uint16_t sw) {
  return errors::Errorf("failed to read CPLC of card in reader '%v': %04X", reader.Name(), sw);
}

// handled marks the card as the drive and ends the pass with err; the default {} lets the pass go
// on to the next reader.
struct Work {
  bool handled = false;
  errors::Error err;
};

// Selects the fiscal applet on a connected card and runs op on it, when it is the drive.
Work SelectAndRun(smartcard::Card& card, smartcard::Reader& reader, const codec::FactoryID& id,
                  const Operation& op) {
  auto info = Identify(card);
  if (!info) return {};
  // In promiscuous mode any identified card is used with SamAppletID; neither the CPLC nor the
  // cache is consulted.
  AppletID aid = SamAppletID;
  if (!PromiscuousMode.load()) {
    auto cplc = GetCPLC(card, reader);
    if (!cplc) {
      logger::Warn(cplc.error().Text());
      return {};
    }
    auto fid = codec::NewFactoryID(*cplc);
    if (!fid) {
      logger::Warn(fid.error().Text());
      return {};
    }
    // Another drive: left unhandled so the next reader is tried.
    if (!fid->Equals(id)) return {};
    auto cached = applet_id_cache.find(id.String());
    // A cached id, learnt by an earlier fallback, wins over the table row.
    aid = cached != applet_id_cache.end() ? cached->second : info->AppletID;
  }

  auto sel = applet::TransmitLogged(card, Select(aid));
  // From here the card is taken as the drive: every failure is handled, so no other reader is
  // tried.
  if (!sel) return {true, errors::Wrapf(sel.error(), "failed to execute select applet command")};
  if (sel->SW() != applet::kStatusOK) {
    logger::Warnf("failed to execute select applet command: %04X", sel->SW());
    // Only a failed primary id falls back to the SAM id; a SAM id from the table or the cache
    // fails at once.
    if (aid != PrimaryAppletID) {
      return {true, errors::Wrapf(ErrFailedToSelectApplet, "failed to execute select applet command: %v",
                                  applet::NewSW(sel->SW()))};
    }
    logger::Debug("will try to select sam card applet id");
    sel = applet::TransmitLogged(card, Select(SamAppletID));
    if (!sel) return {true, errors::Wrapf(sel.error(), "failed to execute select applet command")};
    if (sel->SW() != applet::kStatusOK) {
      return {true, errors::Wrapf(ErrFailedToSelectApplet, "failed to execute select applet command: %v",
                                  applet::NewSW(sel->SW()))};
    }
    // Later passes for this factory id go straight to the SAM id.
    applet_id_cache[id.String()] = SamAppletID;
  }

  auto version = applet::NewApplet(card).GetVersion();
  if (!version) return {true, errors::Wrapf(version.error(), "failed to get applet version")};

  // op's error is returned as is once the optional deselect has run; a failed deselect only
  // reaches the debug log.
  errors::Error err = op(card, *version);
  if (!DisableDeselectApplet.load()) {
    logger::Tracef("<< %s", EmptySelect().String());
    if (auto r = card.TransmitAPDU(EmptySelect()); !r) {
      logger::Debugf("failed to execute deselect applet command: %v", r.error());
    } else {
      logger::Tracef(">> %s", r->String());
    }
  }
  return {true, err};
}

// Opens a context for one pass, runs body on it and releases it.
template <class Body>
errors::Error WithContext(Body body) {
  VK_TRY_ASSIGN(auto ctx, smartcard::EstablishContext());
  errors::Error err = body(*ctx);
  // A release error is only logged, so the caller gets body's error.
  if (auto rel = ctx->Release()) logger::Errorf("failed to release terminal service context: %v", rel);
  return err;
}

errors::Error ExecutePass(const codec::FactoryID& id, const Operation& op) {
  // Held for the whole pass, op included; std::mutex is not recursive, so an op calling Execute or
  // Each on this thread would deadlock.
  std::lock_guard lock(terminal_mu);
  return WithContext([&](smartcard::Context& ctx) -> errors::Error {
    VK_TRY_ASSIGN(auto readers, ctx.ListReadersWithCard());
    if (readers.empty()) return ErrNoCardFound;
    bool unresponsive = false;
    for (size_t i = 0; i < readers.size(); ++i) {
      smartcard::Reader& reader = *readers[i];
      auto card = ConnectNoting(reader, unresponsive);
      if (!card) continue;
      Work w = SelectAndRun(*card, reader, id, op);
      card->Disconnect();  // a failed disconnect changes nothing for the caller
      if (w.handled) return w.err;
      // When the last reader's card connects but is not the drive, the pass ends here with
      // ErrNoCardFound and the unresponsive check below is skipped; that check runs only when the
      // last reader fails to connect. So A unresponsive then B another drive gives ErrNoCardFound,
      // and the reverse order gives ErrUnresponsiveCard.
      if (i + 1 == readers.size()) return ErrNoCardFound;
    }
    if (unresponsive) {
      logger::Debug("return error SCARD_W_UNRESPONSIVE_CARD");
      return ErrUnresponsiveCard;
    }
    return ErrNoCardFound;
  });
}

void TryRestartUSB(const usbcontrol::USBControl& usb) {
  // Blocks for about two seconds: one second after power off and one after power on.
  usb.PowerOffUSB();
  std::this_thread::sleep_for(kUSBWait);
  usb.PowerOnUSB();
  std::this_thread::sleep_for(kUSBWait);
}

}  // namespace

std::string ATRInfo::String() const { return fmt::Sprintf("%v: %v", ATR, Name); }

std::optional<ATRInfo> ATRDB::Find(const smartcard::ATR& atr) const {
  // Linear scan, so among rows with the same ATR the earlier one wins.
  for (const auto& e : entries_) {
    if (e.ATR == atr) return e;
  }
  return std::nullopt;
}

const ATRDB& KnownATRs() {
  static const ATRDB db({
      Row("3BFC180000813180459067464A01003170000000002A", "FEITIAN_USB_JAVACARD_1 (blue)", PrimaryAppletID),
      Row("3BFC180000813180459067464A01015204000000003C", "FEITIAN_USB_JAVACARD_2 (blue)", PrimaryAppletID),
      Row("3BFC180000813180459067464A010158060000000034", "FEITIAN_USB_JAVACARD_3 (violet)", PrimaryAppletID),
      Row("3BFC180000813180459067464A010168040000000006", "FEITIAN_USB_JAVACARD_4 (violet)", PrimaryAppletID),
      Row("3B9C9580811F039067464A01009604F272FE0002", "FEITIAN_JAVACARD_1", PrimaryAppletID),
      Row("3B9C9580811F039067464A01009804F272FE000C", "FEITIAN_JAVACARD_2", SamAppletID),
      Row("3BFC180000813180459067464A010146040000000028", "FEITIAN_JAVACARD_3", SamAppletID),
      Row("3B8C80019067464A01012704F272FE00AB", "FEITIAN_JAVACARD_4 (NFC)", SamAppletID),
      Row("3BFD9600008031FE45534C4A35324778787979797A4334", "INFINEON_JAVACARD_1", SamAppletID),
      Row("3BFD9600008031FE45534C4A35324778787979797A5225", "INFINEON_JAVACARD_2", SamAppletID),
      Row("3B888001E1000001778183009C", "INFINEON_JAVACARD_3", SamAppletID),
      Row("3BFD9600008131FE45534C4A35324778787979797A5224", "INFINEON_JAVACARD_4", SamAppletID),
      Row("3B80800101", "NXP_JAVACARD_1", SamAppletID),
      Row("3BD518FF8191FE1FC38073C821100A", "VADES_JAVACARD_1", SamAppletID),
      Row("3BFC180000813180459067464A010146040000000129", "VADES_JAVACARD_3", SamAppletID),
      Row("3BB796008131FE45D000300000FF0732", "VADES_JAVACARD_4", SamAppletID),
  });
  return db;
}

tl::expected<bytes::Bytes, errors::Error> GetCPLC(smartcard::Card& card, smartcard::Reader& reader) {
  if (PromiscuousMode.load()) return PromiscuousCPLC(card);
  auto r = CPLCCommand(card, smartcard::Command3(0x80, 0xCA, kCplcTag[0], kCplcTag[1]));
  VK_TRY(r);
  if (r->SW() == applet::kStatusOK) {
    bytes::Bytes data = r->Data();
    // E.g. 9F 7F 2A and 42 more bytes give those 42 bytes; data not starting with the tag is
    // returned whole.
    if (data.size() >= 2 && data[0] == kCplcTag[0] && data[1] == kCplcTag[1]) {
      // Exactly the two tag bytes, with no length byte, fail with the status word in the text.
      if (data.size() < kCplcHeaderSize) return tl::unexpected(CPLCRefused(reader, r->SW()));
      data.erase(data.begin(), data.begin() + kCplcHeaderSize);
    }
    return data;
  }
  if (r->SW() != kStatusClassNotSupported) return tl::unexpected(CPLCRefused(reader, r->SW()));
  // The card does not take class 80: ask again with class 00, whose answer is used as it is.
  r = CPLCCommand(card, smartcard::Command1(0x00, 0xCA, kCplcTag[0], kCplcTag[1]));
  VK_TRY(r);
  if (r->SW() != applet::kStatusOK) return tl::unexpected(CPLCRefused(reader, r->SW()));
  return r->Data();
}

errors::Error Execute(const codec::FactoryID& id, const Operation& op) {
  errors::Error err = ExecutePass(id, op);
  // A local copy keeps the control alive for this call even if the global is replaced meanwhile.
  std::shared_ptr<usbcontrol::USBControl> usb = USBPowerControl;
  // Only the two no-drive results lead to a power cycle; op's own errors and select or version
  // failures return at once.
  if (!usb || !usb->IsEnabled() || (err != ErrUnresponsiveCard && err != ErrNoCardFound)) return err;
  logger::Debugf("handling error: %v", err);
  logger::Debug("will try to restart usb port");
  // Outside the terminal lock: the commands may take long, and nothing needs the cards meanwhile.
  TryRestartUSB(*usb);
  logger::Debug("re-executing transaction");
  // At most one power cycle per call; the second pass's result is returned whatever it is.
  err = ExecutePass(id, op);
  if (err) logger::Debugf("restarting usb port was useless: %v", err);
  return err;
}

errors::Error Each(const EachOperation& op) {
  std::lock_guard lock(terminal_mu);
  return WithContext([&](smartcard::Context& ctx) -> errors::Error {
    VK_TRY_ASSIGN(auto readers, ctx.ListReadersWithCard());
    if (readers.empty()) return ErrNoCardFound;
    bool unresponsive = false, any_handled = false;
    for (auto& reader : readers) {
      auto card = ConnectNoting(*reader, unresponsive);
      if (!card) continue;
      bool handled = false;
      if (Identify(*card)) {
        // A card whose CPLC cannot be read is skipped without a log line of its own here.
        if (auto cplc = GetCPLC(*card, *reader)) {
          if (auto fid = codec::NewFactoryID(*cplc)) {
            if (auto err = op(*reader, *card, *fid)) {
              logger::Errorf("failed to execute callback function: %v", err);
            } else {
              handled = true;
            }
          } else {
            logger::Warn(fid.error().Text());
          }
        }
      }
      card->Disconnect();
      any_handled = any_handled || handled;
      // Outside promiscuous mode every reader is visited, whatever op returned.
      if (PromiscuousMode.load() && handled) break;
    }
    // Unresponsiveness is reported only when op succeeded on no card.
    if (!any_handled && unresponsive) {
      logger::Debug("return error SCARD_W_UNRESPONSIVE_CARD");
      return ErrUnresponsiveCard;
    }
    return nullptr;
  });
}

void ForgetAppletIDs() {
  std::lock_guard lock(terminal_mu);
  applet_id_cache.clear();
}

}  // namespace varkoll::terminal
