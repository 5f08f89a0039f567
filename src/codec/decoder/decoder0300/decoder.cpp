/*
 * Splits a drive's registration answer and the records inside it at fixed byte offsets. Each
 * parser copies its fields out and adds one labelled row per field to the record's dump.
 * NewRegisterReceiptResponse cuts the raw answer. NewSemiEncryptedReceiptInfo rejoins the answer's
 * first three fields into the 95-byte run and parses its open part. NewDecryptedReceiptInfo
 * expects the 64 deciphered bytes of that run's enciphered part. DecodeFullReceiptHeaderOnly
 * chains the first two parsers for a stored header.
 */
#include "codec/decoder/decoder0300/decoder.h"

#include "codec/dump/dump.h"
#include "errors/result.h"
#include "timetext/timetext.h"

namespace varkoll::codec::decoder::decoder0300 {

const errors::Error ErrBadData = errors::New("bad data");

namespace {

// A field at a fixed offset of a record.
struct Field {
  size_t begin;
  size_t size;
  const char* label;
  // Each layout below starts a field at the previous field's end(), so resizing one field shifts
  // every later offset.
  constexpr size_t end() const { return begin + size; }
};

// The register answer.
constexpr Field kEncryptedHash{0, kEncryptedHashSize, "EncryptedHash"};
// Answer offsets: hash 0..32, pad 32..45, semi-encrypted info 45..95, signature 95..159,
// enciphered key 159..191, clear key 191..223, fiscal sign 223..229.
constexpr Field kEncrypterPad{kEncryptedHash.end(), kEncrypterPadSize, "EncryptedPad"};
constexpr Field kSemiEncrypted{kEncrypterPad.end(), kSemiEncryptedReceiptInfoSize,
                               "SemiEncryptedReceiptInfo"};
constexpr Field kSignature{kSemiEncrypted.end(), kSignatureSize, "Signature"};
constexpr Field kEncryptedCipherKey{kSignature.end(), kEncryptedCipherKeySize, "EncryptedCipherKey"};
constexpr Field kCipherKey{kEncryptedCipherKey.end(), kCipherKeySize, "CipherKey"};
constexpr Field kFiscalSign{kCipherKey.end(), kFiscalSignSize, "FiscalSign"};
// Ties the chained offsets to the three accepted answer lengths; changing one size constant
// without the others stops the build.
static_assert(kSignature.end() == kReceiptInfoSize && kEncryptedCipherKey.end() == kFullReceiptHeaderSize &&
              kFiscalSign.end() == kRegisterAnswerSize);

// The semi-encrypted receipt information.
constexpr Field kEncryptedInfo{0, kEncryptedInfoSize, "EncryptedInfo"};
// The open part: time 64..72, sequence 72..80, count 80..82, number 82..84, type 84, version
// 85..87, then the terminal id. The assertion below fixes the terminal id at 8 bytes, ending at
// 95. OpenInfo spans the whole of 64..95.
constexpr Field kTransactionTime{kEncryptedInfo.end(), 8, "TransactionTime"};
constexpr Field kReceiptSeq{kTransactionTime.end(), 8, "ReceiptSeq"};
constexpr Field kCount{kReceiptSeq.end(), 2, "Count"};
constexpr Field kNumber{kCount.end(), 2, "Number"};
constexpr Field kType{kNumber.end(), 1, "Type"};
constexpr Field kVersion{kType.end(), 2, "Version"};
constexpr Field kTerminalID{kVersion.end(), TerminalID::kSize, "TerminalID"};
constexpr Field kOpenInfo{kEncryptedInfo.end(), kOpenInfoSize, "OpenInfo"};
static_assert(kTerminalID.end() == kSemiInfoBytes && kOpenInfo.end() == kSemiInfoBytes);

// The decrypted receipt information.
constexpr Field kReceiptHash{0, kEncryptedHashSize, "ReceiptHash"};
// The deciphered layout: hash 0..32, padding 32..45, sale flag 45, cash 46..52, card 52..58, VAT
// 58..64.
constexpr Field kPadding{kReceiptHash.end(), kEncrypterPadSize, "Padding"};
constexpr Field kSale{kPadding.end(), 1, "Sale"};
constexpr Field kReceivedCash{kSale.end(), 6, "ReceivedCash"};
constexpr Field kReceivedCard{kReceivedCash.end(), 6, "ReceivedCard"};
constexpr Field kTotalVAT{kReceivedCard.end(), 6, "TotalVAT"};
static_assert(kTotalVAT.end() == kDecryptedReceiptInfoSize);

constexpr uint8_t kSaleByte = 0x00;
constexpr uint8_t kAppletVersionHigh = 0x03;
constexpr size_t kPackedTimeSize = 8;

bytes::View Slice(bytes::View data, const Field& f) { return data.subspan(f.begin, f.size); }
bytes::Bytes Copy(bytes::View data, const Field& f) {
  const bytes::View v = Slice(data, f);
  return bytes::Bytes(v.begin(), v.end());
}

}  // namespace

tl::expected<std::unique_ptr<RegisterReceiptResponse>, errors::Error> NewRegisterReceiptResponse(
    bytes::View answer) {
  const size_t n = answer.size();
  // Three lengths are accepted: 229 with the clear key and fiscal sign, 191 without them, and 159
  // without the enciphered key as well. A 200-byte answer, for example, is refused.
  if (n != kRegisterAnswerSize && n != kFullReceiptHeaderSize && n != kReceiptInfoSize) {
    return tl::unexpected(
        errors::Wrapf(ErrBadData, "bad receipt register response data size %v, it should be %v, %v, or %v", n,
                      kRegisterAnswerSize, kFullReceiptHeaderSize, kReceiptInfoSize));
  }
  auto r = std::make_unique<RegisterReceiptResponse>();
  // The dump never shows the body key.
  bytes::Bytes shown(answer.begin(), answer.end());
  // Only the copy handed to the dump has bytes 191..223 zeroed; CipherKey below is still read from
  // the unaltered answer.
  if (n == kRegisterAnswerSize) std::fill_n(shown.begin() + kCipherKey.begin, kCipherKey.size, 0);
  r->dump_ = dump::NewDescription("REGISTER_RECEIPT_RESPONSE", std::move(shown));
  auto read = [&](const Field& f, bytes::Bytes& to, std::string value = "") {
    to = Copy(answer, f);
    r->dump_.Add(static_cast<int32_t>(f.begin), static_cast<int32_t>(f.end()), f.label, std::move(value));
  };
  read(kEncryptedHash, r->EncryptedHash);
  read(kEncrypterPad, r->EncrypterPad);
  read(kSemiEncrypted, r->SemiEncryptedReceiptInfo);
  read(kSignature, r->Signature);
  // Parsing stops after the signature for 159 bytes and after the enciphered key for 191 bytes,
  // leaving the later fields empty.
  if (n == kReceiptInfoSize) return r;
  read(kEncryptedCipherKey, r->EncryptedCipherKey);
  if (n != kRegisterAnswerSize) return r;
  read(kCipherKey, r->CipherKey);
  read(kFiscalSign, r->FiscalSign, fmt::Sprintf("%012x", Slice(answer, kFiscalSign)));
  return r;
}

tl::expected<std::unique_ptr<SemiEncryptedReceiptInfo>, errors::Error> NewSemiEncryptedReceiptInfo(
    const RegisterReceiptResponse& answer) {
  const bytes::Bytes data =
      bytes::Concat(answer.EncryptedHash, answer.EncrypterPad, answer.SemiEncryptedReceiptInfo);
  // The three fields are 32 + 13 + 50 bytes. A response from NewRegisterReceiptResponse always
  // sums to 95, and the check keeps every slice below in range for a response assembled any other
  // way.
  if (data.size() != kSemiInfoBytes) {
    return tl::unexpected(errors::Wrapf(ErrBadData,
                                        "bad semi encrypted receipt info data size %v, it should be %v",
                                        data.size(), kSemiInfoBytes));
  }
  auto r = std::make_unique<SemiEncryptedReceiptInfo>();
  r->dump_ = dump::NewDescription("SEMIENCRYPTED_RECEIPT_INFO", data);
  auto row = [&](const Field& f, std::string value) {
    r->dump_.Add(static_cast<int32_t>(f.begin), static_cast<int32_t>(f.end()), f.label, std::move(value));
  };
  // Returns a null error on success, so each call below tests and returns in one line. A failure
  // abandons the record half filled.
  auto bcdField = [&](const Field& f, bcd::BCD8& to, const char* what) -> errors::Error {
    auto v = bcd::NewBCD8(Slice(data, f));
    if (!v) return errors::Wrapf(v.error(), "failed to read %v value", what);
    to = *v;
    row(f, to.String());
    return nullptr;
  };

  // OpenInfo keeps the 31 open bytes raw, so the signature check can append them unchanged.
  r->EncryptedInfo = Copy(data, kEncryptedInfo);
  row(kEncryptedInfo, "");
  r->OpenInfo = Copy(data, kOpenInfo);

  auto t = bcd::UnpackTime(Slice(data, kTransactionTime));
  if (!t) return tl::unexpected(errors::Wrapf(t.error(), "failed to read transaction time value"));
  r->TransactionTime = *t;
  row(kTransactionTime, timetext::Long(*t));
  if (auto err = bcdField(kReceiptSeq, r->ReceiptSeq, "receipt seq")) return tl::unexpected(err);
  if (auto err = bcdField(kCount, r->Count, "receipt count")) return tl::unexpected(err);
  if (auto err = bcdField(kNumber, r->Number, "receipt number")) return tl::unexpected(err);
  r->Type = data[kType.begin];
  row(kType, fmt::Sprint(r->Type));
  const bytes::View version = Slice(data, kVersion);
  // Only the high version byte is checked: bytes 03 01 give Version 0x0301, while 04 00 is
  // refused.
  if (version[0] != kAppletVersionHigh) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "unrecognized applet version %x", version));
  }
  r->Version = bytes::BigEndian16(version);
  row(kVersion, fmt::Sprintf("%04x", r->Version));
  auto id = NewTerminalID(Slice(data, kTerminalID));
  if (!id) return tl::unexpected(errors::Wrapf(id.error(), "failed to read terminal id value"));
  r->TerminalID = *id;
  row(kTerminalID, id->String());
  // The OpenInfo row comes last, after the fields it contains, because rows print in the order
  // they are added.
  row(kOpenInfo, "");
  return r;
}

tl::expected<std::unique_ptr<DecryptedReceiptInfo>, errors::Error> NewDecryptedReceiptInfo(
    bytes::View data, const SemiEncryptedReceiptInfo& info) {
  if (data.size() != kDecryptedReceiptInfoSize) {
    return tl::unexpected(errors::Wrapf(ErrBadData,
                                        "bad decrypted receipt info data size %v, it should be %v",
                                        data.size(), kDecryptedReceiptInfoSize));
  }
  // TotalBlock takes the first eight bytes of OpenInfo, so the length of OpenInfo is checked
  // before any parsing.
  if (info.OpenInfo.size() != kOpenInfoSize) {
    return tl::unexpected(errors::Wrapf(ErrBadData, "bad open info size %v, it should be %v",
                                        info.OpenInfo.size(), kOpenInfoSize));
  }
  auto r = std::make_unique<DecryptedReceiptInfo>();
  r->dump_ = dump::NewDescription("DECRYPTED_RECEIPT_INFO", bytes::Bytes(data.begin(), data.end()));
  auto row = [&](const Field& f, std::string value) {
    r->dump_.Add(static_cast<int32_t>(f.begin), static_cast<int32_t>(f.end()), f.label, std::move(value));
  };
  // Besides parsing, this appends the field's raw bytes to TotalBlock, so the call order cash,
  // card, VAT fixes the byte order of TotalBlock.
  auto amount = [&](const Field& f, bcd::BCD8& to, const char* what) -> errors::Error {
    auto v = bcd::NewBCD8(Slice(data, f));
    if (!v) return errors::Wrapf(v.error(), "failed to read %v value", what);
    to = *v;
    row(f, to.String());
    const bytes::View raw = Slice(data, f);
    r->TotalBlock.insert(r->TotalBlock.end(), raw.begin(), raw.end());
    return nullptr;
  };

  r->ReceiptHash = Copy(data, kReceiptHash);
  row(kReceiptHash, "");
  r->Padding = Copy(data, kPadding);
  row(kPadding, "");
  // Only 0x00 counts as a sale; 0x7f and any other byte give false.
  r->Sale = data[kSale.begin] == kSaleByte;
  row(kSale, "Sale = 0x00, Refund = 0x7f");
  if (auto err = amount(kReceivedCash, r->ReceivedCash, "received cash")) return tl::unexpected(err);
  if (auto err = amount(kReceivedCard, r->ReceivedCard, "received card")) return tl::unexpected(err);
  if (auto err = amount(kTotalVAT, r->TotalVAT, "total vat")) return tl::unexpected(err);
  // The 18 amount bytes plus the 8-byte packed time make the 26 bytes of kTotalBlockSize.
  r->TotalBlock.insert(r->TotalBlock.end(), info.OpenInfo.begin(), info.OpenInfo.begin() + kPackedTimeSize);
  return r;
}

tl::expected<FullReceiptHeader, errors::Error> DecodeFullReceiptHeaderOnly(bytes::View header) {
  if (header.size() < kFullReceiptHeaderSize) {
    return tl::unexpected(errors::Wrapf(ErrBadData,
                                        "bad encrypted full receipt data size %v, it shouldn't be less %v",
                                        header.size(), kFullReceiptHeaderSize));
  }
  // Only the first 191 bytes are parsed, so the clear key and fiscal sign stay empty and any body
  // bytes after the header are ignored.
  VK_TRY_ASSIGN(auto answer, NewRegisterReceiptResponse(header.first(kFullReceiptHeaderSize)));
  VK_TRY_ASSIGN(auto info, NewSemiEncryptedReceiptInfo(*answer));
  return FullReceiptHeader{std::move(info), std::move(answer)};
}

std::string DecryptedReceiptInfo::String() const {
  return fmt::Sprintf("ReceiptHash: %x\nReceivedCash: %v\nReceivedCard: %v\nSale: %v\nTotalVAT: %v\n",
                      ReceiptHash, ReceivedCash, ReceivedCard, Sale, TotalVAT);
}

void DecryptedReceiptInfo::Format(fmt::State& st, char verb) const {
  switch (verb) {
    case 'v':
    case 's':
      st.Write(String());
      // The width sets the dump's indent: with %+4v every dump line starts with four spaces, and
      // with no width there is no indent.
      if (st.Flag('+') || st.Flag('#')) st.Write(Dump(std::string(st.Width().value_or(0), ' ')));
      break;
    case 'q':
      st.Write(fmt::Quote(String()));
      break;
    default:
      break;
  }
}

}  // namespace varkoll::codec::decoder::decoder0300
