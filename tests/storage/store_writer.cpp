// A store client for the tests that need a second process: "hold" opens the store and waits
// until it is killed; "write" runs a stream of writes and reports each one once its call
// has returned. Both print "ready" once the store is open.
//
//   store_writer <store file> hold
//   store_writer <store file> write <first number>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/storage.h"
#include "writes.h"

using namespace varkoll;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto db = storage::NewKeyValueStorage(argv[1]);
  if (!db) {
    std::printf("open failed: %s\n", db.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::string(argv[2]) == "hold") {
    for (;;) ::pause();
  }
  for (uint64_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;; ++n) {
    storage::File f = storage::testing::StreamFile(n);
    if (auto err = (*db)->NewFile(f)) {
      std::printf("error %s\n", err.Text().c_str());
      return 1;
    }
    std::printf("file %s %llu\n", f.RecID.c_str(), static_cast<unsigned long long>(n));
    std::fflush(stdout);
    (*db)->ArchiveFile(storage::testing::StreamName(n), f.Header, f.Body);
    std::printf("arch %llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
    if (n % 2 == 0) {
      storage::File ack = storage::testing::StreamAck(f.RecID, n);
      if (auto err = (*db)->SaveAckFileSentRecFile(ack)) {
        std::printf("error %s\n", err.Text().c_str());
        return 1;
      }
      std::printf("ack %s\n", f.RecID.c_str());
      std::fflush(stdout);
    }
  }
}
