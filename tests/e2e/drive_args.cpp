// Prints, one per line, the card emulator options of a fiscal drive whose records the test
// server's built-in keys accept (for scripts/demo).
#include <cstdio>

#include "e2e/support.h"

int main() {
  for (const auto& a : varkoll::e2e::SignedDriveArgs()) std::printf("%s\n", a.c_str());
  return 0;
}
