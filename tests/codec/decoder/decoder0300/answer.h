// A register answer of the drive with known fields, for the decoder and crypter tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bytes/bytes.h"

namespace varkoll::codec::decoder::decoder0300::testing {

// Open part: 2023-07-05 09:08:07, receipt seq 1234, count 12, number 5, type 1, version
// 0321, terminal id AB012345678901.
inline const bytes::Bytes kOpenInfo = {0x20, 0x23, 0x07, 0x05, 0x54, 0x09, 0x08, 0x07,  // time
                                       0x43, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seq
                                       0x21, 0x00,                                      // count
                                       0x50, 0x00,                                      // number
                                       0x01,                                            // type
                                       0x03, 0x21,                                      // version
                                       0x41, 0x42, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01};
inline const bytes::Bytes kFiscalSign = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr uint8_t kCipherKeyByte = 0xAA;

// The answer of the given size (229, 191 or 159 bytes). Bytes 0-63 count up from 0x10,
// the signature is 0x5x, the enciphered key 0xCx, the clear key 0xAA.
inline bytes::Bytes Answer(size_t size = 229) {
  bytes::Bytes a;
  for (int i = 0; i < 64; ++i) a.push_back(static_cast<uint8_t>(0x10 + i));
  a.insert(a.end(), kOpenInfo.begin(), kOpenInfo.end());
  for (int i = 0; i < 64; ++i) a.push_back(static_cast<uint8_t>(0x50 + i % 16));
  for (int i = 0; i < 32; ++i) a.push_back(static_cast<uint8_t>(0xC0 + i % 16));
  a.insert(a.end(), 32, kCipherKeyByte);
  a.insert(a.end(), kFiscalSign.begin(), kFiscalSign.end());
  a.resize(size);
  return a;
}

}  // namespace varkoll::codec::decoder::decoder0300::testing
