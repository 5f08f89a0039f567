// The INI reader: any text reads or is refused cleanly; what reads answers its lookups.
#include "fuzz.h"
#include "module/ini.h"

using namespace varkoll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ini = module::IniFile::ParseText(fuzz::Text(data, size));
  if (!ini) return 0;
  for (const char* section : {"", "storage", "server", "tls"}) {
    for (const char* key : {"db", "address", "san.domain", "clean_interval"}) (void)ini->Get(section, key);
  }
  return 0;
}
