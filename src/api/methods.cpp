#include "api/methods.h"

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
  AddMethod(d, api, "SendSaleReceipt", &Api::SendSaleReceipt);
  AddMethod(d, api, "SendRefundReceipt", &Api::SendRefundReceipt);
  AddMethod(d, api, "GetLastRegisteredReceipt", &Api::GetLastRegisteredReceipt);
  AddMethod(d, api, "SendAdvanceReceipt", &Api::SendAdvanceReceipt);
  AddMethod(d, api, "SendCreditReceipt", &Api::SendCreditReceipt);
  RegisterStoreMethods(d, api);
}

}  // namespace varkoll::api
