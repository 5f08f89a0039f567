// Package decoder0300: the drive's answer to a receipt registration (applet protocol
// 0x03xx) and the stored full-receipt header made from it.
//
// The answer is the drive's receipt information (enciphered digest and amounts, the open
// part, the signature, the enciphered body key), optionally followed by the body key in
// clear and the fiscal sign. The package only splits and parses; it holds no keys. Every
// record keeps a labelled dump of its bytes for trace output, in which the clear body key
// is always shown as zero bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/dump/dump.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec::decoder::decoder0300 {

extern const errors::Error ErrBadData;  // "bad data"

// The 19 plain bytes behind the digest in the enciphered run (sale flag and three 6-byte
// amounts) are padded to whole AES blocks; every size of the answer follows from that.
inline constexpr size_t kAESBlockSize = 16;
inline constexpr size_t kEncryptedHashSize = 32;
inline constexpr size_t kPlainAmountsSize = 1 + 3 * 6;
inline constexpr size_t kEncrypterPadSize =
    (kPlainAmountsSize + kAESBlockSize - 1) / kAESBlockSize * kAESBlockSize - kPlainAmountsSize;
inline constexpr size_t kEncryptedInfoSize = kEncryptedHashSize + kEncrypterPadSize + kPlainAmountsSize;
inline constexpr size_t kOpenInfoSize = 31;
inline constexpr size_t kSemiEncryptedReceiptInfoSize = kPlainAmountsSize + kOpenInfoSize;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kEncryptedCipherKeySize = 32;
inline constexpr size_t kCipherKeySize = 32;
inline constexpr size_t kFiscalSignSize = 6;

inline constexpr size_t kSemiInfoBytes = kEncryptedInfoSize + kOpenInfoSize;                  // 95
inline constexpr size_t kReceiptInfoSize = kSemiInfoBytes + kSignatureSize;                   // 159
inline constexpr size_t kFullReceiptHeaderSize = kReceiptInfoSize + kEncryptedCipherKeySize;  // 191
inline constexpr size_t kRegisterAnswerSize =
    kFullReceiptHeaderSize + kCipherKeySize + kFiscalSignSize;           // 229
inline constexpr size_t kDecryptedReceiptInfoSize = kEncryptedInfoSize;  // 64
inline constexpr size_t kTotalBlockSize = 26;

// The drive's answer: 229, 191 or 159 bytes. Fields beyond the answer's length are empty.
struct RegisterReceiptResponse {
  bytes::Bytes EncryptedHash;             // 32
  bytes::Bytes EncrypterPad;              // 13
  bytes::Bytes SemiEncryptedReceiptInfo;  // 50
  bytes::Bytes Signature;                 // 64
  bytes::Bytes EncryptedCipherKey;        // 32 (191 and 229 bytes)
  bytes::Bytes CipherKey;                 // 32 (229 bytes): the body key in clear
  bytes::Bytes FiscalSign;                // 6 (229 bytes)

  // The labelled dump, the body key shown as zero bytes.
  std::string Dump(std::string_view prefix) const { return dump_.Dump(std::string(prefix)); }

  dump::Description dump_{"", {}};
};

// The first 95 bytes of the answer: the enciphered run and the open part.
struct SemiEncryptedReceiptInfo {
  bytes::Bytes EncryptedInfo;  // 64, enciphered
  bcd::Time TransactionTime;
  bcd::BCD8 ReceiptSeq;
  bcd::BCD8 Count;
  bcd::BCD8 Number;
  uint8_t Type = 0;
  uint16_t Version = 0;
  codec::TerminalID TerminalID;
  bytes::Bytes OpenInfo;  // the 31 open bytes as received

  std::string Dump(std::string_view prefix) const { return dump_.Dump(std::string(prefix)); }

  dump::Description dump_{"", {}};
};

// The 64 bytes that AES decryption of EncryptedInfo yields.
struct DecryptedReceiptInfo {
  bytes::Bytes ReceiptHash;  // 32
  bytes::Bytes Padding;      // 13
  bool Sale = false;
  bcd::BCD8 ReceivedCash;
  bcd::BCD8 ReceivedCard;
  bcd::BCD8 TotalVAT;
  bytes::Bytes TotalBlock;  // 26: the amounts as received and the packed transaction time

  // Five lines: hash, cash, card, sale flag, VAT.
  std::string String() const;
  // %v %s the text; with + or # the dump follows, its lines indented by the width; %q quoted.
  void Format(fmt::State& st, char verb) const;
  std::string Dump(std::string_view prefix) const { return dump_.Dump(std::string(prefix)); }

  dump::Description dump_{"", {}};
};

tl::expected<std::unique_ptr<RegisterReceiptResponse>, errors::Error> NewRegisterReceiptResponse(
    bytes::View answer);
tl::expected<std::unique_ptr<SemiEncryptedReceiptInfo>, errors::Error> NewSemiEncryptedReceiptInfo(
    const RegisterReceiptResponse& answer);
tl::expected<std::unique_ptr<DecryptedReceiptInfo>, errors::Error> NewDecryptedReceiptInfo(
    bytes::View data, const SemiEncryptedReceiptInfo& info);

struct FullReceiptHeader {
  std::unique_ptr<SemiEncryptedReceiptInfo> info;
  std::unique_ptr<RegisterReceiptResponse> answer;
};
// The stored header of a full-receipt file: at least 191 bytes, of which the first 191 are
// read.
tl::expected<FullReceiptHeader, errors::Error> DecodeFullReceiptHeaderOnly(bytes::View header);

}  // namespace varkoll::codec::decoder::decoder0300
