/*
 * Opens and checks the signed records of receipts and Z-reports: an enciphered part, a plain
 * header ending at byte 95, and a signature from 95 to the end of the record. The factories check
 * the record size, copy the record and parse only the plain header. DecryptVerify deciphers the
 * first part with the given key, joins its plaintext with the header into the signed message,
 * verifies the signature over it, and parses the info from the message. The receipt decrypter also
 * keeps the first 32 plaintext bytes as a data hash for String.
 */
#include "applet/applet0300/decrypter.h"

#include <functional>

#include "applet/applet.h"
#include "codec/crypter/crypter0300/aes.h"
#include "errors/result.h"
#include "logger/logger.h"

namespace varkoll::applet::applet0300 {

namespace {

// Layout of a signed record: enciphered part, plain header, signature.
constexpr size_t kSignatureAt = 95;
constexpr size_t kReceiptSecretSize = 64;                           // digest, 13 pad bytes, the receipt body
constexpr size_t kReceiptInfoAt = kSignatureAt - kReceiptInfoSize;  // 45
constexpr size_t kZReportSecretSize = 48;                           // 8 lead bytes, the Z-report body
constexpr size_t kZReportInfoAt = kSignatureAt - kZReportInfoSize;  // 8
constexpr size_t kDigestSize = 32;
// The header part of the info must start exactly where the plaintext ends in the message, so the
// info slice spans the deciphered tail and the plain header; for receipts 45 + 19 = 64, for
// Z-reports 8 + 40 = 48.
static_assert(kReceiptInfoAt + kReceiptInfoHeaderOffset == kReceiptSecretSize);
static_assert(kZReportInfoAt + kZReportInfoHeaderOffset == kZReportSecretSize);

// A view of b from from up to to; the range must lie inside b.
bytes::View Part(const bytes::Bytes& b, size_t from, size_t to) {
  return bytes::View(b).subspan(from, to - from);
}

// The signed message: the plaintext of the enciphered part, then the plain header.
struct Opened {
  bytes::Bytes plain;
  bytes::Bytes message;
};

// Deciphers bytes [0, secretSize) and appends the plain bytes up to the signature; a deciphering
// failure is returned as is.
tl::expected<Opened, errors::Error> Open(const bytes::Bytes& record, size_t secretSize, bytes::View key) {
  VK_TRY_ASSIGN(auto plain, codec::crypter::crypter0300::AESDecryptBlocks(key, Part(record, 0, secretSize)));
  bytes::Bytes message = bytes::Concat(plain, Part(record, secretSize, kSignatureAt));
  return Opened{std::move(plain), std::move(message)};
}

// The verifier's answer: an error when the check could not be made or did not hold.
errors::Error Verify(const SignatureVerifier& verifier, bytes::View message, bytes::View signature,
                     const std::function<void()>& onRefused = nullptr) {
  // An error means the check could not be made, false means it was made and failed; onRefused runs
  // only in the second case.
  auto ok = verifier.VerifyMessage(message, signature);
  if (!ok) {
    return errors::Wrapf(ok.error(), "failed to verify signature %x of message %x with public key %x",
                         signature, message, verifier.Raw());
  }
  if (!*ok) {
    if (onRefused) onRefused();
    return errors::Wrapf(ErrBadAppletData, "signature %x of message %x is not valid", signature, message);
  }
  return nullptr;
}

std::string SignatureLine(bytes::View signature) {
  return fmt::Sprintf("%-20s:%x\n", "Signature", signature);
}

}  // namespace

// ---- receipt ----

ReceiptInfoDecrypter::ReceiptInfoDecrypter(bytes::View record)
    : record_(record.begin(), record.end()), dumpDesc_("RECEIPT_INFO", record) {
  // Only the signature and header ranges are labelled in the dump; the enciphered part stays
  // unlabelled.
  dumpDesc_.Add(kSignatureAt, kSignedRecordSize, "Signature", "");
  dumpDesc_.Add(kReceiptInfoAt, kSignatureAt, "ReceiptInfoHeader", "");
}

tl::expected<std::shared_ptr<ReceiptInfoDecrypter>, errors::Error> NewReceiptInfoDecrypter(
    bytes::View record) {
  // The size is checked before anything is copied or sliced, so the fixed offsets used later stay
  // inside the record.
  if (auto err = CheckRecordSize(record, kSignedRecordSize, "receipt data")) return tl::unexpected(err);
  std::shared_ptr<ReceiptInfoDecrypter> d(new ReceiptInfoDecrypter(record));
  VK_TRY_ASSIGN(auto header, NewReceiptInfoHeader(Part(d->record_, kReceiptInfoAt, kSignatureAt)));
  // header_ is set only here, after the parse succeeded, and String and Dump dereference it.
  d->header_ = header;
  if (logger::GetLevel() >= logger::kTrace) {
    logger::Trace("ReceiptInfoHeader:");
    logger::Println(d->header_->String());
  }
  return d;
}

bytes::View ReceiptInfoDecrypter::GetSignature() const {
  return Part(record_, kSignatureAt, kSignedRecordSize);
}

tl::expected<std::shared_ptr<const ReceiptInfo>, errors::Error> ReceiptInfoDecrypter::DecryptVerify(
    bytes::View key, const SignatureVerifier& verifier) {
  VK_TRY_ASSIGN(auto opened, Open(record_, kReceiptSecretSize, key));
  const bytes::View message(opened.message);
  const bytes::View info = message.subspan(kReceiptInfoAt, kReceiptInfoSize);
  // Runs only when the signature is refused: it traces the ciphertext, signature and deciphered
  // message, and parses the info just for the log.
  auto diagnose = [&] {
    logger::Tracef("encryptedInfo: %x", Part(record_, 0, kReceiptSecretSize));
    logger::Tracef("signature: %x", GetSignature());
    logger::Tracef("decryptedInfo: %x", message);
    logger::Tracef("decryptedReceiptInfo: %x", info);
    auto parsed = NewReceiptInfo(info);
    if (!parsed) {
      logger::Error("error when creating info from decrypted data: ", parsed.error());
    } else if (logger::GetLevel() >= logger::kTrace) {
      logger::Println((*parsed)->String());
    }
  };
  if (auto err = Verify(verifier, message, GetSignature(), diagnose)) return tl::unexpected(err);
  VK_TRY_ASSIGN(auto parsed, NewReceiptInfo(info));
  // dataHash_ holds the first 32 plaintext bytes only after a verified parse, so String shows it
  // only after a successful DecryptVerify.
  dataHash_.assign(opened.plain.begin(), opened.plain.begin() + kDigestSize);
  return parsed;
}

std::string ReceiptInfoDecrypter::String() const {
  return header_->String() + SignatureLine(GetSignature()) +
         fmt::Sprintf("%-20s:%x\n", "DataHash", dataHash_);
}

std::string ReceiptInfoDecrypter::Dump(const std::string& prefix) const {
  return dumpDesc_.Dump(prefix) + header_->Dump(prefix);
}

// ---- Z-report ----

ZReportInfoDecrypter::ZReportInfoDecrypter(bytes::View record)
    : record_(record.begin(), record.end()), dumpDesc_("ZREPORT_INFO", record) {
  dumpDesc_.Add(kSignatureAt, kSignedRecordSize, "Signature", "");
  dumpDesc_.Add(kZReportInfoAt, kSignatureAt, "ZReportInfoHeader", "");
}

tl::expected<std::shared_ptr<ZReportInfoDecrypter>, errors::Error> NewZReportInfoDecrypter(
    bytes::View record) {
  // Same size check and header parse as for receipts, but without tracing the header.
  if (auto err = CheckRecordSize(record, kSignedRecordSize, "z-report data")) return tl::unexpected(err);
  std::shared_ptr<ZReportInfoDecrypter> d(new ZReportInfoDecrypter(record));
  VK_TRY_ASSIGN(auto header, NewZReportInfoHeader(Part(d->record_, kZReportInfoAt, kSignatureAt)));
  d->header_ = header;
  return d;
}

bytes::View ZReportInfoDecrypter::GetSignature() const {
  return Part(record_, kSignatureAt, kSignedRecordSize);
}

tl::expected<std::shared_ptr<const ZReportInfo>, errors::Error> ZReportInfoDecrypter::DecryptVerify(
    bytes::View key, const SignatureVerifier& verifier) const {
  VK_TRY_ASSIGN(auto opened, Open(record_, kZReportSecretSize, key));
  const bytes::View message(opened.message);
  // No diagnostic callback is passed, so a refused Z-report signature is only returned as an
  // error.
  if (auto err = Verify(verifier, message, GetSignature())) return tl::unexpected(err);
  return NewZReportInfo(message.subspan(kZReportInfoAt, kZReportInfoSize));
}

std::string ZReportInfoDecrypter::String() const { return header_->String() + SignatureLine(GetSignature()); }

std::string ZReportInfoDecrypter::Dump(const std::string& prefix) const {
  return dumpDesc_.Dump(prefix) + header_->Dump(prefix);
}

}  // namespace varkoll::applet::applet0300
