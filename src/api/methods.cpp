#include "api/methods.h"

namespace varkoll::api {

void RegisterMethods(Dispatcher& d, Api& api) {
  AddMethod(d, api, "Ping", &Api::Ping);
  AddMethod(d, api, "GetInfo", &Api::GetInfo);
  AddMethod(d, api, "GetFiscalMemoryInfo", &Api::GetFiscalMemoryInfo);
  AddMethod(d, api, "Initialize", &Api::Initialize);
  AddMethod(d, api, "Configure", &Api::Configure);
  AddMethod(d, api, "Lock", &Api::Lock);
  AddMethod(d, api, "ListFiscalDrives", &Api::ListFiscalDrives);
}

}  // namespace varkoll::api
