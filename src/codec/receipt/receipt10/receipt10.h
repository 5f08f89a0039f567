// Package receipt10: receipt format 10, the records of a sale, refund, advance or credit
// receipt as one TLV element with tag 8d, their validation, totals, the 26-byte total block
// and the receipt digest, and the debug text tables.
//
// Money is in hundredths, an item's Amount in thousandths, VATPercent in whole percent.
// Times are points in time handled in the local zone: they are packed with the local clock
// fields and read back as local time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/stream.h"
#include "codec/terminal_id.h"
#include "codec/tlv/tlv.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec::receipt::receipt10 {

using Time = bcd::Time;

// The receipt kind.
enum ReceiptType : uint8_t {
  kSaleOrRefund = 0,
  kAdvance = 1,
  kCredit = 2,
};

// Limits of validation.
inline constexpr uint64_t kAmountLimit = 999999999999;
inline constexpr uint64_t kVATPercentLimit = 99;
// The largest allowed gap between the final price and the money received, in hundredths.
inline constexpr uint64_t kAllowedDifference = 10000;

inline constexpr size_t kTotalBlockSize = 26;
inline constexpr size_t kHashSize = 32;

struct CommissionInfo {
  std::string TIN;
  std::string PINFL;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate();
};

struct RefundInfo {
  std::optional<codec::TerminalID> TerminalID;
  uint64_t ReceiptSeq = 0;
  std::optional<Time> DateTime;
  bytes::Bytes FiscalSign;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate();
};

struct Location {
  double Longitude = 0;
  double Latitude = 0;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate();
};

struct ExtraInfo {
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;
  std::string QRPaymentID;
  uint16_t QRPaymentProvider = 0;
  uint64_t CashedOutFromCard = 0;
  std::string PPTID;
  uint8_t CardType = 0;
  std::string Other;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  std::vector<errors::Error> Validate();
};

struct ReceiptItem {
  std::string Name;
  std::string Barcode;
  std::string Label;
  std::string SPIC;
  uint64_t Units = 0;
  std::string PackageCode;
  std::optional<uint8_t> OwnerType;
  uint64_t Price = 0;  // of the whole line, not multiplied by Amount
  uint8_t VATPercent = 0;
  uint64_t VAT = 0;
  uint64_t Amount = 0;
  uint64_t Discount = 0;
  uint64_t Other = 0;  // a further reduction of the line
  std::optional<receipt10::CommissionInfo> CommissionInfo;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  // Every problem found, in order; over-long texts are cut in place.
  std::vector<errors::Error> Validate();

  // Price minus Discount minus Other.
  int64_t FinalPrice() const;
};

// All fourteen fields in declaration order, unchecked.
ReceiptItem NewReceiptItem(std::string name, std::string barcode, std::string label, std::string spic,
                           uint64_t units, std::string packageCode, std::optional<uint8_t> ownerType,
                           uint64_t price, uint8_t vatPercent, uint64_t vat, uint64_t amount,
                           uint64_t discount, uint64_t other, std::optional<CommissionInfo> commissionInfo);

struct Receipt {
  uint64_t ReceivedCash = 0;
  uint64_t ReceivedCard = 0;
  receipt10::Time Time{};
  uint8_t Type = kSaleOrRefund;
  std::optional<uint64_t> OverwriteTotalVAT;
  std::optional<receipt10::RefundInfo> RefundInfo;
  std::optional<receipt10::Location> Location;
  std::vector<ReceiptItem> Items;
  std::optional<receipt10::ExtraInfo> ExtraInfo;

  // The record's elements in wire order; stops at the first failure.
  codec::IOResult Write(codec::Writer& sink) const;
  tl::expected<bytes::Bytes, errors::Error> Encode() const;
  errors::Error Decode(const tlv::TVS& tvs);
  // Every problem found, in order; over-long texts are cut in place.
  std::vector<errors::Error> Validate();

  // Sums over the items, whatever OverwriteTotalVAT holds.
  uint64_t TotalVAT() const;
  uint64_t TotalPrice() const;
  uint64_t TotalDiscount() const;
  uint64_t TotalOther() const;
  // TotalPrice minus the reductions; TotalReceived minus FinalPrice.
  int64_t FinalPrice() const;
  int64_t TotalReceived() const;
  int64_t Change() const;

  // The items table and the summary table.
  std::string MainString(std::string_view padding) const;
  // The location, refund and extra-information tables of the parts present.
  std::string ExtraString(std::string_view padding) const;
  std::string String() const { return MainString(""); }
  // %v %s MainString (with + also ExtraString), %q String quoted, other verbs nothing.
  void Format(fmt::State& st, char verb) const;
};

// The 26-byte total block: received cash, received card and total VAT as the low 6 bytes
// of their BCD8, then the packed receipt time.
tl::expected<bytes::Bytes, errors::Error> MakeTotalBlock(const Receipt& r);

struct EncodedReceipt {
  bytes::Bytes tlv;  // one element with tag 8d
  bytes::Bytes totalBlock;
};
// Does not validate; run Validate first.
tl::expected<EncodedReceipt, errors::Error> EncodeReceipt(const Receipt& r);

struct DecodedReceipt {
  Receipt receipt;
  bytes::Bytes totalBlock;
  tlv::TVS elements;  // the top-level elements, as far as decoded; views into the input
  errors::Error err;
};
// Zero bytes after the receipt element end it. The element list is returned in every case.
DecodedReceipt DecodeReceipt(bytes::View data);

// Appends 1 to 8 zero bytes, so that the length becomes a multiple of 8.
bytes::Bytes PaddEncodedReceipt(bytes::View encoded);

// The O'z DSt 1106:2009 digest with the CryptoPro S-box, its 32 bytes reversed.
bytes::Bytes CalcHash(bytes::View data);

// The known leaf tag paths of a receipt and the names of their fields.
const std::map<std::string, std::string>& ReceiptTagNames();

}  // namespace varkoll::codec::receipt::receipt10
