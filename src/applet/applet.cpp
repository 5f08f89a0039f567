/*
 * Sends the version query every fiscal applet answers, through a helper that traces each command
 * and each received answer. GetVersion turns a transport failure, a status word other than OK, or
 * an answer under two bytes into a wrapped error; otherwise the first two data bytes, read
 * big-endian, are the version.
 */
#include "applet/applet.h"

#include "applet/sw.h"
#include "bytes/bytes.h"
#include "logger/logger.h"

namespace varkoll::applet {

const errors::Error ErrBadAppletResponse = errors::New("bad applet response");
const errors::Error ErrBadAppletData = errors::New("bad data");

namespace {
constexpr size_t kVersionSize = 2;
}  // namespace

tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitLogged(smartcard::Card& card,
                                                                    const smartcard::CommandAPDU& command) {
  logger::Tracef("<< %s", command.String());
  auto resp = card.TransmitAPDU(command);
  // A failed transmit leaves no answer line in the trace; the error goes back untouched.
  if (resp) logger::Tracef(">> %s", resp->String());
  return resp;
}

tl::expected<uint16_t, errors::Error> BaseApplet::GetVersion() {
  auto resp = TransmitLogged(card_, smartcard::Command1(0x00, 0x00, 0x00, 0x00));
  if (!resp) return tl::unexpected(errors::Wrapf(resp.error(), "failed to get version"));
  if (resp->SW() != kStatusOK)
    return tl::unexpected(errors::Wrapf(NewSW(resp->SW()), "failed to get version"));
  auto data = resp->Data();
  if (data.size() < kVersionSize)
    return tl::unexpected(errors::Wrapf(ErrBadAppletResponse, "failed to get version"));
  return bytes::BigEndian16(data);
}

}  // namespace varkoll::applet
