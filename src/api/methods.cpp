/*
 * Registers every method of the Api service on a dispatcher. Each AddMethod line binds a public
 * name to an Api member, and the argument and reply record types are taken from that member's
 * signature. The four methods that send full receipts also run CheckNullReceiptItems on the raw
 * params before decoding. Store, queue and acknowledgement methods are registered by their own
 * functions. The handlers hold api by reference, so api must outlive d, and this must run before d
 * handles requests.
 */
#include "api/methods.h"

#include "api/ack.h"
#include "api/encode.h"
#include "api/queue.h"
#include "api/store_methods.h"

namespace varkoll::api {

void RegisterMethods(Dispatcher& d, Api& api) {
  AddMethod(d, api, "Ping", &Api::Ping);
  AddMethod(d, api, "GetInfo", &Api::GetInfo);
  AddMethod(d, api, "GetFiscalMemoryInfo", &Api::GetFiscalMemoryInfo);
  AddMethod(d, api, "Initialize", &Api::Initialize);
  AddMethod(d, api, "Configure", &Api::Configure);
  AddMethod(d, api, "Lock", &Api::Lock);
  AddMethod(d, api, "ListFiscalDrives", &Api::ListFiscalDrives);
  // CheckNullReceiptItems sees the undecoded params. An error from it becomes the answer with
  // called true, and decoding never starts.
  AddMethod(d, api, "SendSaleReceipt", &Api::SendSaleReceipt, CheckNullReceiptItems);
  AddMethod(d, api, "SendRefundReceipt", &Api::SendRefundReceipt, CheckNullReceiptItems);
  AddMethod(d, api, "GetLastRegisteredReceipt", &Api::GetLastRegisteredReceipt);
  AddMethod(d, api, "SendAdvanceReceipt", &Api::SendAdvanceReceipt, CheckNullReceiptItems);
  AddMethod(d, api, "SendCreditReceipt", &Api::SendCreditReceipt, CheckNullReceiptItems);
  AddMethod(d, api, "GetReceiptCount", &Api::GetReceiptCount);
  AddMethod(d, api, "GetReceiptInfo", &Api::GetReceiptInfo);
  AddMethod(d, api, "GetReceipt", &Api::GetReceipt);
  AddMethod(d, api, "AckReceipt", &Api::AckReceipt);
  AddMethod(d, api, "RescanReceipts", &Api::RescanReceipts);
  AddMethod(d, api, "DumpUnAckIndex", &Api::DumpUnAckIndex);
  AddMethod(d, api, "DumpReceipt", &Api::DumpReceipt);
  AddMethod(d, api, "GetZReportCount", &Api::GetZReportCount);
  AddMethod(d, api, "GetZReportInfo", &Api::GetZReportInfo);
  AddMethod(d, api, "GetZReportInfoByNumber", &Api::GetZReportInfoByNumber);
  AddMethod(d, api, "GetZReport", &Api::GetZReport);
  AddMethod(d, api, "GetZReportByNumber", &Api::GetZReportByNumber);
  AddMethod(d, api, "GetZReportsStats", &Api::GetZReportsStats);
  AddMethod(d, api, "OpenZReport", &Api::OpenZReport);
  AddMethod(d, api, "AckZReport", &Api::AckZReport);
  AddMethod(d, api, "DumpZReportIndex", &Api::DumpZReportIndex);
  AddMethod(d, api, "DumpZReport", &Api::DumpZReport);
  AddMethod(d, api, "CloseZReport", &Api::CloseZReport);
  AddMethod(d, api, "SendZReport", &Api::SendZReport);
  AddMethod(d, api, "SendZReportByNumber", &Api::SendZReportByNumber);
  // These use the same service name; a name registered again here would replace the line above it,
  // since Add overwrites.
  RegisterStoreMethods(d, api);
  RegisterQueueMethods(d, api);
  RegisterAckMethods(d, api);
}

}  // namespace varkoll::api
