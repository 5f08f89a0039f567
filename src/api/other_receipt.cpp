// Advance and credit receipts: encoded like a sale, stored in the clear for the fiscal
// server, never registered on the drive.
#include "api/api.h"
#include "api/encode.h"
#include "api/receipt_files.h"
#include "applet/applet0300/record.h"
#include "logger/logger.h"
#include "terminal/terminal.h"

namespace varkoll::api {

// Checks in order: the lock message, the receipt items and the drive choice. Then it holds the
// drive lock across encoding and the drive transaction. The drive is asked only for its info to
// get the terminal id; the encoded body is stored for the fiscal server, not registered.
errors::Error Api::sendOtherReceipt(const dto::RegisterReceiptArgs& args, dto::SendOtherReceiptReply& reply,
                                    uint8_t type) {
  if (std::string lock = LockMessage(); !lock.empty()) return NewErrorRpc(kFiscalDriveLocked, lock);
  VK_TRY(CheckReceiptItems(args));
  VK_TRY_ASSIGN(auto factoryID, ChooseDrive(args.FactoryID));
  std::lock_guard<std::mutex> driveLock(DriveLock());
  // Encoding runs under the drive lock, after every cheaper check has passed.
  VK_TRY_ASSIGN(auto enc, encodeReceipt(args, type));
  errors::Error err = terminal::Execute(factoryID, [&](smartcard::Card& card, uint16_t version) -> errors::Error {
    // "%04x" renders version 0x0300 as "0300".
    reply.AppletVersion = fmt::Sprintf("%04x", version);
    if (!applet::applet0300::IsSupportedVersion(version)) return NewErrorRpc(kUnsupportedAppletVersion);
    auto applet = applet::applet0300::NewApplet(card);
    VK_TRY_ASSIGN(auto info, applet->GetInfo());
    reply.TerminalID = info->TerminalID().String();
    reply.DateTime = timetext::Short(enc.receipt.Time);
    // A store failure is logged and answered as kCannotSaveReceipt with the store error's full
    // text.
    if (errors::Error serr = storeNewOtherReceiptEncodedBodyFile(*s_.db, factoryID, info->TerminalID(), version,
                                                                 enc.receipt.Time, enc.body, type)) {
      logger::Errorf("failed to save other receipt: %+v", serr);
      return NewErrorRpc(kCannotSaveReceipt, FullText(serr));
    }
    return nullptr;
  });
  if (err) return RpcError(err);
  return nullptr;
}

errors::Error Api::SendAdvanceReceipt(const CallContext&, const dto::SendFullReceiptArgs& args,
                                      dto::SendOtherReceiptReply& reply) {
  // Type 1 is passed to both the encoder and the store.
  return sendOtherReceipt(dto::RegisterReceiptArgs{args.Receipt, args.FactoryID}, reply, 1);
}

errors::Error Api::SendCreditReceipt(const CallContext&, const dto::SendFullReceiptArgs& args,
                                     dto::SendOtherReceiptReply& reply) {
  // Type 2, otherwise the same path as an advance receipt.
  return sendOtherReceipt(dto::RegisterReceiptArgs{args.Receipt, args.FactoryID}, reply, 2);
}

}  // namespace varkoll::api
