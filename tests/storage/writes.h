// The stream of writes of the durability test: every stored byte follows from the file's
// number, so a reader can tell a whole record from a torn one.
#pragma once

#include <string>

#include "storage/storage.h"

namespace varkoll::storage::testing {

inline bytes::Bytes Pattern(uint64_t n, size_t size, uint8_t salt) {
  bytes::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(n * 31 + i * 7 + salt);
  return b;
}

inline File StreamFile(uint64_t n) {
  File f;
  f.Type = kFullReceipt;
  f.Version = 1;
  f.FactoryID = "0a1b2c3d4e5f60718293a4b5c6d7e8f90011";
  f.TerminalID = "UZ191211501001";
  f.AppletVersion = "0300";
  f.ReceiptSeq = std::to_string(n);
  f.CreateTime = "2024-03-05 14:07:09";
  f.Header = Pattern(n, 191, 1);
  f.Body = Pattern(n, 2048, 2);
  return f;
}

inline std::string StreamName(uint64_t n) { return "UZ191211501001_0300_" + std::to_string(n); }

inline File StreamAck(const std::string& recID, uint64_t n) {
  File a = StreamFile(n);
  a.RecID = recID;
  a.Type = kFullReceiptAck;
  a.Header = Pattern(n, 48, 3);
  a.Body.clear();
  return a;
}

}  // namespace varkoll::storage::testing
