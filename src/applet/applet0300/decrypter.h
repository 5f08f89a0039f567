// The drive's signed 159-byte records of a receipt and of a Z-report: an AES-enciphered
// part, a plain header and the drive's 64-byte signature over the plaintext. The header is
// readable at once, without a key; DecryptVerify deciphers the rest with the key the drive
// shares with the fiscal server and checks the signature.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "applet/applet0300/receipt_info.h"
#include "bytes/bytes.h"
#include "codec/crypter/crypter0300/verifier.h"
#include "codec/dump/dump.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::applet::applet0300 {

using codec::crypter::crypter0300::SignatureVerifier;

inline constexpr size_t kSignedRecordSize = 159;
inline constexpr size_t kSignatureSize = 64;

class ReceiptInfoDecrypter {
 public:
  const std::shared_ptr<const applet0300::ReceiptInfoHeader>& ReceiptInfoHeader() const { return header_; }
  bytes::View GetSignature() const;
  // The receipt digest of the last successful DecryptVerify; empty before.
  const bytes::Bytes& GetDataHash() const { return dataHash_; }
  // key: AES, 16, 24 or 32 bytes. A signature the verifier refuses fails on ErrBadAppletData.
  tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> DecryptVerify(
      bytes::View key, const SignatureVerifier& verifier);

  std::string String() const;
  std::string Dump(const std::string& prefix) const;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }

 private:
  friend tl::expected<std::shared_ptr<ReceiptInfoDecrypter>, errors::Error> NewReceiptInfoDecrypter(
      bytes::View record);
  explicit ReceiptInfoDecrypter(bytes::View record);

  bytes::Bytes record_;  // a copy: the decrypter never depends on the caller's buffer
  bytes::Bytes dataHash_;
  std::shared_ptr<const applet0300::ReceiptInfoHeader> header_;
  codec::dump::Description dumpDesc_;
};

class ZReportInfoDecrypter {
 public:
  const std::shared_ptr<const applet0300::ZReportInfoHeader>& ZReportInfoHeader() const { return header_; }
  bytes::View GetSignature() const;
  tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> DecryptVerify(
      bytes::View key, const SignatureVerifier& verifier) const;

  std::string String() const;
  std::string Dump(const std::string& prefix) const;
  void Format(fmt::State& st, char verb) const { FormatRecordText(st, verb, String()); }

 private:
  friend tl::expected<std::shared_ptr<ZReportInfoDecrypter>, errors::Error> NewZReportInfoDecrypter(
      bytes::View record);
  explicit ZReportInfoDecrypter(bytes::View record);

  bytes::Bytes record_;
  std::shared_ptr<const applet0300::ZReportInfoHeader> header_;
  codec::dump::Description dumpDesc_;
};

// Exactly 159 bytes; the plain header must parse.
tl::expected<std::shared_ptr<ReceiptInfoDecrypter>, errors::Error> NewReceiptInfoDecrypter(
    bytes::View record);
tl::expected<std::shared_ptr<ZReportInfoDecrypter>, errors::Error> NewZReportInfoDecrypter(
    bytes::View record);

}  // namespace varkoll::applet::applet0300
