// Validation and the totals of a receipt.
#include <cstdint>
#include <string_view>

#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "utf8/utf8.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

constexpr size_t kNameChars = 63;
constexpr size_t kBarcodeBytes = 63;
constexpr size_t kLabelBytes = 63;
constexpr size_t kSPICBytes = 18;
constexpr size_t kPackageCodeBytes = 20;
constexpr size_t kCommissionTINBytes = 9;
constexpr size_t kCommissionPINFLBytes = 14;
constexpr size_t kExtraTINBytes = 9;
constexpr size_t kExtraPINFLBytes = 14;
constexpr size_t kCarNumberBytes = 8;
constexpr size_t kPhoneNumberBytes = 12;
constexpr size_t kQRPaymentIDBytes = 36;
constexpr size_t kPPTIDBytes = 16;
constexpr size_t kExtraOtherBytes = 32;

// Cuts s to its first n characters, counting an invalid UTF-8 byte as one character that
// becomes U+FFFD in the cut text. A text of n characters or fewer is left as it is.
void CutChars(std::string& s, size_t n) {
  size_t count = 0;
  for (size_t at = 0; at < s.size(); ++count) {
    const size_t len = utf8::ValidLength(s, at);
    at += len == 0 ? 1 : len;
  }
  if (count <= n) return;
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = utf8::ValidLength(s, at);
    if (len == 0) {
      utf8::AppendRune(out, utf8::kRuneError);
      at += 1;
    } else {
      out.append(s, at, len);
      at += len;
    }
  }
  s = std::move(out);
}

void CutBytes(std::string& s, size_t n) {
  if (s.size() > n) s.resize(n);
}

// Adds a problem when v exceeds limit; without a base error the problem is a plain error.
void Limit(std::vector<errors::Error>& problems, const errors::Error& base, uint64_t v, uint64_t limit,
           std::string_view format) {
  if (v <= limit) return;
  problems.push_back(base ? errors::Wrapf(base, format, v, limit) : errors::Errorf(format, v, limit));
}

}  // namespace

std::vector<errors::Error> CommissionInfo::Validate() {
  CutBytes(TIN, kCommissionTINBytes);
  CutBytes(PINFL, kCommissionPINFLBytes);
  return {};
}

std::vector<errors::Error> RefundInfo::Validate() { return {}; }

std::vector<errors::Error> Location::Validate() { return {}; }

std::vector<errors::Error> ExtraInfo::Validate() {
  CutBytes(TIN, kExtraTINBytes);
  CutBytes(PINFL, kExtraPINFLBytes);
  CutBytes(CarNumber, kCarNumberBytes);
  CutBytes(PhoneNumber, kPhoneNumberBytes);
  CutBytes(QRPaymentID, kQRPaymentIDBytes);
  CutBytes(PPTID, kPPTIDBytes);
  CutBytes(Other, kExtraOtherBytes);
  return {};
}

std::vector<errors::Error> ReceiptItem::Validate() {
  std::vector<errors::Error> p;
  if (Name.empty())
    p.push_back(errors::Wrapf(ErrBadReceiptItemTLVSyntax, "field name is not found or empty"));
  CutChars(Name, kNameChars);
  CutBytes(Barcode, kBarcodeBytes);
  CutBytes(Label, kLabelBytes);
  CutBytes(SPIC, kSPICBytes);
  CutBytes(PackageCode, kPackageCodeBytes);
  Limit(p, ErrItemPriceTooBig, Price, kAmountLimit, "item price value %v shouldn't exceed %v");
  Limit(p, ErrItemVATTooBig, VATPercent, kVATPercentLimit, "item vat percent value %v shouldn't exceed %v");
  Limit(p, nullptr, Units, kAmountLimit, "item units value %v shouldn't exceed %v");
  Limit(p, ErrItemVATTooBig, VAT, kAmountLimit, "item vat value %v shouldn't exceed %v");
  Limit(p, ErrItemAmountTooBig, Amount, kAmountLimit, "item amount value %v shouldn't exceed %v");
  Limit(p, ErrItemDiscountTooBig, Discount, kAmountLimit, "item discount value %v shouldn't exceed %v");
  Limit(p, ErrItemOtherTooBig, Other, kAmountLimit, "item other value %v shouldn't exceed %v");
  // Compared without wrapping, so that two huge reductions cannot pass as a small one.
  if (Discount > Price || Other > Price - Discount) {
    p.push_back(errors::Wrapf(ErrMath, "item total discount %v shouldn't exceed item price %v",
                              Discount + Other, Price));
  }
  if (CommissionInfo) CommissionInfo->Validate();
  return p;
}

std::vector<errors::Error> Receipt::Validate() {
  std::vector<errors::Error> p;
  for (auto& item : Items) {
    auto ip = item.Validate();
    p.insert(p.end(), ip.begin(), ip.end());
  }
  Limit(p, ErrReceivedCashTooBig, ReceivedCash, kAmountLimit,
        "receipt received cash value size %v shouldn't exceed %v");
  Limit(p, ErrReceivedCardTooBig, ReceivedCard, kAmountLimit,
        "receipt received card value size %v shouldn't exceed %v");
  // Only the low 12 digits of an override would reach the drive's total block.
  if (OverwriteTotalVAT) {
    Limit(p, ErrItemVATTooBig, *OverwriteTotalVAT, kAmountLimit,
          "receipt overwrite total vat value %v shouldn't exceed %v");
  }
  if (RefundInfo) RefundInfo->Validate();
  if (Location) Location->Validate();
  if (ExtraInfo) ExtraInfo->Validate();
  return p;
}

namespace {

// The signed totals are worked out exactly in 128 bits, where no receipt can overflow, and
// end at the int64 limits; such a receipt breaks the item limits, which validation reports.
using Wide = __int128;

int64_t Clamped(Wide v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

template <class F>
uint64_t Sum(const std::vector<ReceiptItem>& items, F field) {
  uint64_t s = 0;
  for (const auto& i : items) s += field(i);
  return s;
}

Wide ExactFinalPrice(const std::vector<ReceiptItem>& items) {
  Wide s = 0;
  for (const auto& i : items) s += Wide{i.Price} - Wide{i.Discount} - Wide{i.Other};
  return s;
}

Wide ExactReceived(const Receipt& r) { return Wide{r.ReceivedCash} + Wide{r.ReceivedCard}; }

}  // namespace

int64_t ReceiptItem::FinalPrice() const { return Clamped(Wide{Price} - Wide{Discount} - Wide{Other}); }

uint64_t Receipt::TotalVAT() const {
  return Sum(Items, [](const ReceiptItem& i) { return i.VAT; });
}
uint64_t Receipt::TotalPrice() const {
  return Sum(Items, [](const ReceiptItem& i) { return i.Price; });
}
uint64_t Receipt::TotalDiscount() const {
  return Sum(Items, [](const ReceiptItem& i) { return i.Discount; });
}
uint64_t Receipt::TotalOther() const {
  return Sum(Items, [](const ReceiptItem& i) { return i.Other; });
}
int64_t Receipt::FinalPrice() const { return Clamped(ExactFinalPrice(Items)); }
int64_t Receipt::TotalReceived() const { return Clamped(ExactReceived(*this)); }
int64_t Receipt::Change() const { return Clamped(ExactReceived(*this) - ExactFinalPrice(Items)); }

}  // namespace varkoll::codec::receipt::receipt10
