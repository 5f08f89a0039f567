// Z-reports: the one-command methods (count, summaries and records by index or number,
// stats, open, acknowledgement, dumps), and the methods that put Z-report records into the
// store for the fiscal server: CloseZReport, SendZReport and SendZReportByNumber.
#include "api/query_methods.h"
#include "applet/applet0300/decrypter.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "storage/storage.h"
#include "timetext/timetext.h"

namespace varkoll::api {
namespace {

using applet::applet0300::Applet;
using applet::applet0300::OptionalTime;
using applet::applet0300::ZReportInfo;

// Written as File.Version on every Z-report file that storeNewZReportFile creates.
constexpr uint8_t kZReportFileVersion = 1;

// An absent time becomes an empty string, both in replies and in a stored file's CloseTime.
std::string TimeOrEmpty(const OptionalTime& t) { return t ? timetext::Short(*t) : std::string(); }

// The time of OpenZReport and CloseZReport. Its fields go to the drive as written, so a
// time the local zone skips or repeats still means what the caller wrote.
tl::expected<std::tm, errors::Error> ParseTimeArg(const std::string& text) {
  // The text must be in timetext's short form. A parse failure is logged and returned as an
  // illegal-argument RPC error.
  auto fields = timetext::ParseShort(text);
  if (!fields) {
    logger::Errorf("failed to parse time: %v", fields.error());
    return tl::unexpected(NewErrorRpc(kIllegalArgument, FullText(fields.error())));
  }
  return *fields;
}

// Counters and totals go out as integers through ToLong, and the receipt sequences go out in their
// string form.
void FillZReportInfo(const ZReportInfo& z, dto::ZReportInfoReply& reply) {
  reply.TerminalID = z.TerminalID().String();
  reply.Number = z.Number().ToLong();
  reply.Count = z.Count().ToLong();
  reply.CloseTime = TimeOrEmpty(z.CloseTime());
  reply.LastReceiptSeq = z.LastReceiptSeq().String();
  reply.FirstReceiptSeq = z.FirstReceiptSeq().String();
  reply.OpenTime = TimeOrEmpty(z.OpenTime());
  reply.TotalRefundVAT = z.TotalRefundVAT().ToLong();
  reply.TotalRefundCard = z.TotalRefundCard().ToLong();
  reply.TotalRefundCash = z.TotalRefundCash().ToLong();
  reply.TotalRefundCount = z.TotalRefundCount().ToLong();
  reply.TotalSaleVAT = z.TotalSaleVAT().ToLong();
  reply.TotalSaleCard = z.TotalSaleCard().ToLong();
  reply.TotalSaleCash = z.TotalSaleCash().ToLong();
  reply.TotalSaleCount = z.TotalSaleCount().ToLong();
}

}  // namespace

// The drive methods share one path: ChooseDrive picks the drive from the factory id, then OnDrive
// runs the lambda on its applet with reply.AppletVersion passed along. An error from either step
// is returned as is.
errors::Error Api::GetZReportCount(const CallContext&, const dto::CountArgs& args, dto::CountReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto count, applet.GetZReportCount());
    reply.Count = count;
    return nullptr;
  });
}

// Looks the Z-report up through GetZReportInfo with args.Number; the method below uses the
// by-number lookup instead.
errors::Error Api::GetZReportInfo(const CallContext&, const dto::NumberArgs& args, dto::ZReportInfoReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto info, applet.GetZReportInfo(args.Number));
    FillZReportInfo(*info, reply);
    return nullptr;
  });
}

errors::Error Api::GetZReportInfoByNumber(const CallContext&, const dto::NumberArgs& args,
                                          dto::ZReportInfoReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    VK_TRY_ASSIGN(auto info, applet.GetZReportInfoByNumber(args.Number));
    FillZReportInfo(*info, reply);
    return nullptr;
  });
}

// BytesFromDrive does the drive choice and puts the bytes the lambda returns into reply.Reply. The
// dump methods below use the same helper.
errors::Error Api::GetZReport(const CallContext&, const dto::NumberArgs& args, dto::ZReportReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Reply,
                        [&](Applet& applet) { return applet.GetZReport(args.Number); });
}

errors::Error Api::GetZReportByNumber(const CallContext&, const dto::NumberArgs& args, dto::ZReportReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Reply,
                        [&](Applet& applet) { return applet.GetZReportByNumber(args.Number); });
}

errors::Error Api::GetZReportsStats(const CallContext&, const dto::ZReportsStatsArgs& args,
                                    dto::ZReportsStatsReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    // total feeds the closed count and unacknowledged feeds the unacknowledged count.
    VK_TRY_ASSIGN(auto stats, applet.GetZReportsStats());
    reply.TotalClosedZReportsCount = stats.total;
    reply.TotalClosedUnAckZReportsCount = stats.unacknowledged;
    // All sixteen, the empty places (0) included.
    reply.LastUnAckZReportsNumbers.emplace(stats.numbers.begin(), stats.numbers.end());
    return nullptr;
  });
}

// The time is parsed before a drive is chosen, so a malformed time fails without touching any
// drive.
errors::Error Api::OpenZReport(const CallContext&, const dto::TimeArgs& args, dto::EmtyReply& reply) {
  VK_TRY_ASSIGN(auto fields, ParseTimeArg(args.Time));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion,
                 [&](Applet& applet, uint16_t) -> errors::Error { return applet.OpenZReport(fields); });
}

errors::Error Api::AckZReport(const CallContext&, const dto::ServerMessageArgs& args, dto::EmtyReply& reply) {
  // The server message is decoded from hex first, so a bad string fails before a drive is chosen.
  VK_TRY_ASSIGN(auto message, DecodeCommandHex(args.ServerMessage));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion,
                 [&](Applet& applet, uint16_t) -> errors::Error { return applet.AckZReport(message); });
}

errors::Error Api::DumpZReportIndex(const CallContext&, const dto::DumpIndexArgs& args, dto::DumpReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Dump,
                        [&](Applet& applet) { return applet.DumpZReportIndex(args.Offset); });
}

errors::Error Api::DumpZReport(const CallContext&, const dto::DumpArgs& args, dto::DumpReply& reply) {
  return BytesFromDrive(*this, args.FactoryID, reply.AppletVersion, reply.Dump,
                        [&](Applet& applet) { return applet.DumpZReport(args.Index); });
}

// Builds one kZReport file from the raw drive record and its decoded header, then hands it to the
// store. Unlike the RPC paths, it returns a plain error when there is no store.
errors::Error Api::storeNewZReportFile(const codec::FactoryID& factoryID, bytes::View record,
                                       const applet::applet0300::ZReportInfoDecrypter& zreport) {
  if (!s_.db) return errors::New("file store is not open");
  const auto& header = *zreport.ZReportInfoHeader();
  storage::File f;
  f.Type = storage::kZReport;
  f.Version = kZReportFileVersion;
  f.FactoryID = factoryID.String();
  f.TerminalID = header.TerminalID().String();
  // The version as four lowercase hex digits, e.g. 0x300 gives "0300".
  f.AppletVersion = fmt::Sprintf("%04x", header.Version());
  f.CloseTime = TimeOrEmpty(header.CloseTime());
  f.CreateTime = timetext::Short(std::chrono::system_clock::now());
  // The whole raw record is stored as the header bytes, not only the decoded fields.
  f.Header.assign(record.begin(), record.end());
  f.CryptoParamSet = 0;
  return s_.db->NewFile(f);
}

// Closes the current Z-report, then queues up to sendLastClosedZReportsLimit of the unacknowledged
// closed Z-reports in the store. The reply counts the queued files, the failures and all
// unacknowledged Z-reports.
errors::Error Api::CloseZReport(const CallContext&, const dto::TimeArgs& args, dto::CloseZReportReply& reply) {
  VK_TRY_ASSIGN(auto fields, ParseTimeArg(args.Time));
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    if (errors::Error err = applet.CloseZReport(fields)) return err;
    // The Z-report is closed: from here on a failure is counted and passed over, except a
    // record that cannot be taken apart.
    auto stats = applet.GetZReportsStats();
    if (!stats) {
      ++reply.ErrorsCount;
      logger::Errorf("failed to get zreport stats: %+v", stats.error());
      return nullptr;
    }
    reply.UnsentZReportsCount = stats->unacknowledged;
    if (stats->unacknowledged == 0) return nullptr;
    const uint32_t limit = s_.sendLastClosedZReportsLimit;
    logger::Debugf("total unack zreports count: %v", stats->unacknowledged);
    if (limit < stats->unacknowledged)
      logger::Tracef("will send only unack zreports %v of %v", limit, stats->unacknowledged);
    // taken counts numbers tried, not files stored. With limit 3 and numbers 0, 7, 8, 9, 10 it
    // tries 7, 8 and 9 and stops at 10, even if 8 failed or was still open.
    uint32_t taken = 0;
    for (uint16_t number : stats->numbers) {
      // Zero marks an empty place among the numbers and does not count toward the limit.
      if (number == 0) continue;
      if (taken >= limit) break;
      ++taken;
      auto record = applet.GetZReportByNumber(number);
      if (!record) {
        logger::Warnf("failed to get zreport number %v: %+v", number, record.error());
        ++reply.ErrorsCount;
        continue;
      }
      auto zreport = applet::applet0300::NewZReportInfoDecrypter(*record);
      if (!zreport) {
        ++reply.ErrorsCount;
        logger::Errorf("failed to decode zreport number %v: %+v", number, zreport.error());
        // A record that cannot be decoded ends the loop with an error, although the Z-report is
        // already closed and the files stored before it stay in the store.
        return NewErrorRpc(kCannotReadZReportInfo, FullText(zreport.error()));
      }
      // A Z-report without a close time is passed over, neither stored nor counted as an error.
      if (!(*zreport)->ZReportInfoHeader()->CloseTime()) continue;
      if (errors::Error err = storeNewZReportFile(id, *record, **zreport)) {
        ++reply.ErrorsCount;
        logger::Warnf("failed to save zreport file: %+v", err);
        continue;
      }
      ++reply.AwaitingToSendZReportsCount;
    }
    return nullptr;
  });
}

errors::Error Api::sendZReport(const dto::NumberArgs& args, dto::EmtyReply& reply, bool byNumber) {
  // Zero names no Z-report: nothing to do, and no drive is touched.
  if (args.Number == 0) return nullptr;
  // Used only to name the lookup in log lines.
  const char* word = byNumber ? "number" : "index";
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  return OnDrive(id, reply.AppletVersion, [&](Applet& applet, uint16_t) -> errors::Error {
    // byNumber selects the by-number lookup, otherwise the index lookup; both use args.Number.
    auto record = byNumber ? applet.GetZReportByNumber(args.Number) : applet.GetZReport(args.Number);
    if (!record) {
      logger::Errorf("failed to get zreport %v %v: %+v", word, args.Number, record.error());
      return record.error();
    }
    auto zreport = applet::applet0300::NewZReportInfoDecrypter(*record);
    if (!zreport) {
      logger::Errorf("failed to decode zreport %v %v: %+v", word, args.Number, zreport.error());
      return NewErrorRpc(kCannotReadZReportInfo, FullText(zreport.error()));
    }
    // A Z-report still open has no close time and is not for the fiscal server yet.
    if (!(*zreport)->ZReportInfoHeader()->CloseTime()) return nullptr;
    if (errors::Error err = storeNewZReportFile(id, *record, **zreport)) {
      logger::Errorf("failed to save zreport response: %+v", err);
      return err;
    }
    return nullptr;
  });
}

errors::Error Api::SendZReport(const CallContext&, const dto::NumberArgs& args, dto::EmtyReply& reply) {
  return sendZReport(args, reply, false);
}

errors::Error Api::SendZReportByNumber(const CallContext&, const dto::NumberArgs& args, dto::EmtyReply& reply) {
  return sendZReport(args, reply, true);
}

}  // namespace varkoll::api
