// Drive information and administration: Ping, GetInfo, GetFiscalMemoryInfo, Initialize,
// Configure, Lock and ListFiscalDrives.
#include "api/api.h"
#include "applet/applet0300/record.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "terminal/terminal.h"
#include "timetext/timetext.h"

namespace varkoll::api {
namespace {

using applet::applet0300::OptionalTime;

// Empty text when the drive reports no time, else the short time text.
std::string TimeOrEmpty(const OptionalTime& t) { return t ? timetext::Short(*t) : std::string(); }

// The fields both status records start with.
template <class Reply, class Record>
void FillHead(Reply& reply, const Record& r) {
  // Serves any record that has these four accessors; GetInfo and GetFiscalMemoryInfo both pass
  // their records through it.
  reply.TerminalID = r.TerminalID().String();
  reply.CurrentReceiptSeq = r.CurrentReceiptSeq().String();
  reply.CurrentTime = timetext::Short(r.CurrentTime());
  // Left out of the reply when the drive has no valid first receipt time.
  reply.FirstReceiptTime = TimeOrEmpty(r.FirstReceiptTime());
}

}  // namespace

// Touches no drive and cannot fail. Called with "hi", it replies "<now>: hi" and logs the caller's
// address.
errors::Error Api::Ping(const CallContext& ctx, const dto::PingArgs& args, dto::PingReply& reply) {
  reply.Message = timetext::Short(std::chrono::system_clock::now()) + ": " + args.Message;
  reply.ApplicationVersion = s_.appVersion;
  logger::Debugf("%v - %v", ctx.remoteAddr, args.Message);
  return nullptr;
}

errors::Error Api::GetInfo(const CallContext&, const dto::InfoArgs& args, dto::InfoReply& reply) {
  // A failed drive choice returns before any drive access. OnDrive fills reply.AppletVersion and
  // passes on the callback's error as the result.
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto info, applet.GetInfo());
    FillHead(reply, *info);
    // Counters from the drive are converted with ToLong into the reply's numeric fields.
    reply.ReceiptCount = info->ReceiptCount().ToLong();
    reply.ReceiptMaxCount = info->ReceiptMaxCount().ToLong();
    reply.ZReportCount = info->ZReportCount().ToLong();
    reply.ZReportMaxCount = info->ZReportMaxCount().ToLong();
    reply.AvailablePersistentMemory = info->AvailablePersistentMemory().ToLong();
    reply.AvailableResetMemory = info->AvailableResetMemory().ToLong();
    reply.AvailableDeselectMemory = info->AvailableDeselectMemory().ToLong();
    return nullptr;
  });
}

errors::Error Api::GetFiscalMemoryInfo(const CallContext&, const dto::FiscalMemoryInfoArgs& args,
                                       dto::FiscalMemoryInfoReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto info, applet.GetFiscalMemoryInfo());
    FillHead(reply, *info);
    reply.AccumulatedSaleCash = info->AccumulatedSaleCash().ToLong();
    reply.AccumulatedRefundCash = info->AccumulatedRefundCash().ToLong();
    reply.AccumulatedSaleCard = info->AccumulatedSaleCard().ToLong();
    reply.AccumulatedRefundCard = info->AccumulatedRefundCard().ToLong();
    reply.AccumulatedSaleVAT = info->AccumulatedSaleVAT().ToLong();
    reply.AccumulatedRefundVAT = info->AccumulatedRefundVAT().ToLong();
    return nullptr;
  });
}

errors::Error Api::Initialize(const CallContext&, const dto::ServerMessageArgs& args,
                              dto::InitilizeReply& reply) {
  // The hex is decoded before the drive is chosen, so malformed hex fails without touching a
  // drive. The drive's answer goes back as hex.
  VK_TRY_ASSIGN(auto message, DecodeCommandHex(args.ServerMessage));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto answer, applet.Initialize(message));
    reply.Reply = hex::Encode(answer);
    return nullptr;
  });
}

// Type is passed to the drive unchanged; on success the reply carries only the applet version.
errors::Error Api::Configure(const CallContext&, const dto::ConfigureArgs& args, dto::EmtyReply& reply) {
  VK_TRY_ASSIGN(auto config, DecodeCommandHex(args.Config));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) -> errors::Error {
    return applet.Configure(config, args.Type);
  });
}

// The challenge goes in as hex, and the drive's answer comes back as hex in reply.Challenge.
errors::Error Api::Lock(const CallContext&, const dto::LockArgs& args, dto::LockReply& reply) {
  VK_TRY_ASSIGN(auto challenge, DecodeCommandHex(args.Challenge));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](applet::applet0300::Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto answer, applet.Lock(challenge));
    reply.Challenge = hex::Encode(answer);
    return nullptr;
  });
}

// Lists drives without ChooseDrive or OnDrive, holding mutex_ for the whole enumeration.
errors::Error Api::ListFiscalDrives(const CallContext&, const dto::Empty&,
                                    dto::ListFiscalDrivesReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list is engaged before enumeration, so it exists even when no drive is found.
  reply.FactoryID.emplace();
  errors::Error err = terminal::Each([&](smartcard::Reader&, smartcard::Card&, const codec::FactoryID& id) {
    // Returning an empty Error lets terminal::Each go on to the next drive; ids appear in the
    // order Each visits them.
    reply.FactoryID->push_back(id.String());
    return errors::Error();
  });
  // On error the partial list is not sent, because a failing handler's reply is not encoded.
  if (err) return RpcError(err);
  return nullptr;
}

}  // namespace varkoll::api
