// Receipt records as the drive holds them: GetReceiptCount, GetReceiptInfo, GetReceipt,
// AckReceipt, RescanReceipts, DumpUnAckIndex and DumpReceipt. Each is one drive command in
// the drive-method frame; none touches the store.
#include "api/query_methods.h"

#include "hex/hex.h"
#include "timetext/timetext.h"

namespace varkoll::api {

using applet::applet0300::Applet;

// Chooses the drive, then runs command inside OnDrive. On success out gets the answer as hex. On
// failure the command's error is returned unchanged and out is left as it was.
errors::Error BytesFromDrive(const Api& api, std::string_view factoryID, std::string& appletVersion,
                             std::string& out, const BytesCommand& command) {
  VK_TRY_ASSIGN(auto id, api.ChooseDrive(factoryID));
  return api.OnDrive(id, appletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto answer, command(applet));
    out = hex::Encode(answer);
    return nullptr;
  });
}

// The count is copied as the drive reports it.
errors::Error Api::GetReceiptCount(const CallContext&, const dto::CountArgs& args, dto::CountReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto count, applet.GetReceiptCount());
    reply.Count = count;
    return nullptr;
  });
}

// args.Number selects which record the drive describes. Its fields are copied with ToLong, String
// or short time text.
errors::Error Api::GetReceiptInfo(const CallContext&, const dto::NumberArgs& args, dto::ReceiptInfoReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    // A failed lookup, such as a number the drive does not hold, returns the drive's error.
    VK_TRY_ASSIGN(auto info, applet.GetReceiptInfo(args.Number));
    reply.TerminalID = info->TerminalID().String();
    reply.Number = info->Number().ToLong();
    reply.Count = info->Count().ToLong();
    reply.ReceiptSeq = info->ReceiptSeq().String();
    reply.TransactionTime = timetext::Short(info->TransactionTime());
    reply.TotalVAT = info->TotalVAT().ToLong();
    reply.TotalCard = info->TotalCard().ToLong();
    reply.TotalCash = info->TotalCash().ToLong();
    reply.Sale = info->Sale();
    return nullptr;
  });
}

// The whole record as the drive returns it, hex-encoded into reply.Reply.
errors::Error Api::GetReceipt(const CallContext&, const dto::NumberArgs& args, dto::ReceiptReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Reply,
                        [&](Applet& applet) { return applet.GetReceipt(args.Number); });
}

errors::Error Api::AckReceipt(const CallContext&, const dto::ServerMessageArgs& args, dto::EmtyReply& reply) {
  // The message is decoded before the drive is chosen, so bad hex never reaches a drive. On
  // success the reply carries only the applet version.
  VK_TRY_ASSIGN(auto message, DecodeCommandHex(args.ServerMessage));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion,
                 [&](Applet& applet, uint16_t) -> errors::Error { return applet.AckReceipt(message); });
}

errors::Error Api::RescanReceipts(const CallContext&, const dto::RescanReceiptsArgs& args,
                                  dto::RescanReceiptsReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    // first is optional, and an absent value is not treated as a failure.
    VK_TRY_ASSIGN(auto first, applet.RescanReceipts());
    // An answer that is no packed date-time leaves the text empty; it is no failure.
    reply.FirstReceiptTime = first ? timetext::Short(*first) : std::string();
    return nullptr;
  });
}

// args.Offset is handed to the drive as the starting point of the index dump.
errors::Error Api::DumpUnAckIndex(const CallContext&, const dto::DumpIndexArgs& args, dto::DumpReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Dump,
                        [&](Applet& applet) { return applet.DumpReceiptIndex(args.Offset); });
}

// args.Index selects which stored receipt the drive dumps.
errors::Error Api::DumpReceipt(const CallContext&, const dto::DumpArgs& args, dto::DumpReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Dump,
                        [&](Applet& applet) { return applet.DumpReceipt(args.Index); });
}

}  // namespace varkoll::api
