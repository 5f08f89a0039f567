// Receipt format 10: decoding, validation, the texts and the total block never fail hard. A
// validated receipt encodes unless a time of it has no packed form that reads back (then the
// encoder says so), and what it encodes to decodes to the same receipt and the same bytes.
#include <charconv>

#include "codec/bcd/bcd.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "fuzz.h"

using namespace varkoll;
using namespace varkoll::codec::receipt::receipt10;

namespace {

// The wire carries coordinates with six decimals: compare them in that form.
std::string Coordinate(double v) {
  // Room for any finite double in fixed form: up to 309 integer digits, a sign, a point and six
  // decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// Items match when every field matches; a commission record must be present in both or neither,
// and then agree on TIN and PINFL.
bool SameItem(const ReceiptItem& a, const ReceiptItem& b) {
  const bool sameCommission =
      a.CommissionInfo.has_value() == b.CommissionInfo.has_value() &&
      (!a.CommissionInfo ||
       (a.CommissionInfo->TIN == b.CommissionInfo->TIN && a.CommissionInfo->PINFL == b.CommissionInfo->PINFL));
  return a.Name == b.Name && a.Barcode == b.Barcode && a.Label == b.Label && a.SPIC == b.SPIC &&
         a.Units == b.Units && a.PackageCode == b.PackageCode && a.OwnerType == b.OwnerType &&
         a.Price == b.Price && a.VATPercent == b.VATPercent && a.VAT == b.VAT && a.Amount == b.Amount &&
         a.Discount == b.Discount && a.Other == b.Other && sameCommission;
}

// The scalar fields and item count are checked first, so the item loop below indexes both lists
// within range.
bool SameReceipt(const Receipt& a, const Receipt& b) {
  if (a.ReceivedCash != b.ReceivedCash || a.ReceivedCard != b.ReceivedCard || a.Time != b.Time ||
      a.Type != b.Type || a.OverwriteTotalVAT != b.OverwriteTotalVAT || a.Items.size() != b.Items.size())
    return false;
  for (size_t i = 0; i < a.Items.size(); ++i)
    if (!SameItem(a.Items[i], b.Items[i])) return false;
  // Presence is compared before content, so each block below reads b's optional only when a's is
  // present, which means b's is too.
  if (a.RefundInfo.has_value() != b.RefundInfo.has_value() || a.Location.has_value() != b.Location.has_value() ||
      a.ExtraInfo.has_value() != b.ExtraInfo.has_value())
    return false;
  if (a.RefundInfo) {
    const RefundInfo &x = *a.RefundInfo, &y = *b.RefundInfo;
    if (x.TerminalID.has_value() != y.TerminalID.has_value() || (x.TerminalID && !(*x.TerminalID == *y.TerminalID)) ||
        x.ReceiptSeq != y.ReceiptSeq || x.DateTime != y.DateTime || x.FiscalSign != y.FiscalSign)
      return false;
  }
  // Coordinates count as equal when they print alike at six decimals, e.g. 41.2995123 and
  // 41.2995124 both give 41.299512.
  if (a.Location && (Coordinate(a.Location->Longitude) != Coordinate(b.Location->Longitude) ||
                     Coordinate(a.Location->Latitude) != Coordinate(b.Location->Latitude)))
    return false;
  if (a.ExtraInfo) {
    const ExtraInfo &x = *a.ExtraInfo, &y = *b.ExtraInfo;
    if (x.TIN != y.TIN || x.PINFL != y.PINFL || x.CarNumber != y.CarNumber || x.PhoneNumber != y.PhoneNumber ||
        x.QRPaymentID != y.QRPaymentID || x.QRPaymentProvider != y.QRPaymentProvider ||
        x.CashedOutFromCard != y.CashedOutFromCard || x.PPTID != y.PPTID || x.CardType != y.CardType ||
        x.Other != y.Other)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodedReceipt d = DecodeReceipt(fuzz::Bytes(data, size));
  if (d.err) return 0;
  Receipt r = d.receipt;
  // Validity is noted now, but the printing, change and total-block calls below run on invalid
  // receipts as well.
  const bool valid = r.Validate().empty();
  (void)fmt::Sprintf("%+v", r);
  (void)r.Change();
  (void)MakeTotalBlock(r);
  if (!valid) return 0;

  auto first = EncodeReceipt(r);
  // CheckPackableTime returns an error when a time cannot pack, so its negation means it packs; a
  // refund date counts only when one is present.
  const bool timesPack = !codec::bcd::CheckPackableTime(r.Time) &&
                         !(r.RefundInfo && r.RefundInfo->DateTime &&
                           codec::bcd::CheckPackableTime(*r.RefundInfo->DateTime));
  if (!timesPack) {
    // The encoder must refuse, and only with ErrBadBCDTime.
    VK_FUZZ_CHECK(!first.has_value() && errors::Is(first.error(), codec::bcd::ErrBadBCDTime));
    return 0;
  }
  VK_FUZZ_CHECK(first.has_value());
  // The encoded TLV is padded with PaddEncodedReceipt before it is decoded again.
  DecodedReceipt again = DecodeReceipt(PaddEncodedReceipt(first->tlv));
  VK_FUZZ_CHECK(!again.err);
  VK_FUZZ_CHECK(again.totalBlock == first->totalBlock);
  // SameReceipt rather than field-by-field equality, as coordinates only survive to six decimals.
  VK_FUZZ_CHECK(SameReceipt(again.receipt, r));
  auto second = EncodeReceipt(again.receipt);
  // Re-encoding the decoded receipt must give the same TLV and total block, so encoding is a fixed
  // point after one round.
  VK_FUZZ_CHECK(second.has_value() && second->tlv == first->tlv && second->totalBlock == first->totalBlock);
  return 0;
}
