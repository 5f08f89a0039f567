// The total block, the outer receipt element, padding and the receipt digest.
#include <algorithm>

#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

// The tag of the single outer TLV element that EncodeReceipt wraps the receipt body in.
constexpr uint8_t kReceiptTag = 0x8d;
// Only the first six bytes of each raw BCD amount go into the block, which is twelve digits at two
// digits per byte.
constexpr size_t kBlockAmountSize = 6;
constexpr size_t kPadUnit = 8;

void AppendAmount(bytes::Bytes& out, const bcd::BCD8& v) {
  out.insert(out.end(), v.Raw().begin(), v.Raw().begin() + kBlockAmountSize);
}

}  // namespace

// Sums the items in BCD and rejects the receipt when an item's discount plus other exceeds its
// price, or when the final price and the money received differ by more than kAllowedDifference;
// the block is then cash, card, VAT and the packed time.
errors::Result<bytes::Bytes> MakeTotalBlock(const Receipt& r) {
  bcd::BCD8 totalPrice, totalVAT, totalReduction;
  for (const auto& item : r.Items) {
    VK_TRY_ASSIGN(const bcd::BCD8 price, bcd::NewBCD8fromLong(item.Price));
    VK_TRY_ASSIGN(const bcd::BCD8 vat, bcd::NewBCD8fromLong(item.VAT));
    VK_TRY_ASSIGN(const bcd::BCD8 discount, bcd::NewBCD8fromLong(item.Discount));
    VK_TRY_ASSIGN(const bcd::BCD8 other, bcd::NewBCD8fromLong(item.Other));
    VK_TRY_ASSIGN(totalPrice, totalPrice.Add(price));
    VK_TRY_ASSIGN(totalVAT, totalVAT.Add(vat));
    VK_TRY_ASSIGN(const bcd::BCD8 reduction, discount.Add(other));
    if (reduction.Compare(price) > 0) {
      return tl::unexpected(errors::Wrapf(ErrMath, "item total discount %v shouldn't exceed item price %v",
                                          reduction, price));
    }
    VK_TRY_ASSIGN(totalReduction, totalReduction.Add(reduction));
  }

  VK_TRY_ASSIGN(const bcd::BCD8 cash, bcd::NewBCD8fromLong(r.ReceivedCash));
  VK_TRY_ASSIGN(const bcd::BCD8 card, bcd::NewBCD8fromLong(r.ReceivedCard));
  VK_TRY_ASSIGN(const bcd::BCD8 received, cash.Add(card));
  VK_TRY_ASSIGN(const bcd::BCD8 finalPrice, totalPrice.Sub(totalReduction));
  VK_TRY_ASSIGN(const bcd::BCD8 difference,
                finalPrice.Compare(received) >= 0 ? finalPrice.Sub(received) : received.Sub(finalPrice));
  VK_TRY_ASSIGN(const bcd::BCD8 allowed, bcd::NewBCD8fromLong(kAllowedDifference));
  if (difference.Compare(allowed) > 0) {
    return tl::unexpected(errors::Wrapf(ErrMath, "difference %v between %v and %v is larger than %v",
                                        difference, finalPrice, received, kAllowedDifference));
  }

  // An override replaces only the VAT written into the block; the checks above still use the item
  // sums.
  bcd::BCD8 vat = totalVAT;
  if (r.OverwriteTotalVAT) {
    VK_TRY_ASSIGN(vat, bcd::NewBCD8fromLong(*r.OverwriteTotalVAT));
  }

  bytes::Bytes block;
  block.reserve(kTotalBlockSize);
  AppendAmount(block, cash);
  AppendAmount(block, card);
  AppendAmount(block, vat);
  const auto packed = bcd::PackTime(r.Time);
  block.insert(block.end(), packed.begin(), packed.end());
  return block;
}

// The total block is made first, so a receipt failing its checks is never encoded.
errors::Result<EncodedReceipt> EncodeReceipt(const Receipt& r) {
  auto block = MakeTotalBlock(r);
  if (!block) return tl::unexpected(errors::Wrapf(block.error(), "failed to make total block"));
  VK_TRY_ASSIGN(auto body, r.Encode());
  VK_TRY_ASSIGN(auto element, tlv::Encode(kReceiptTag, body));
  return EncodedReceipt{std::move(element), std::move(*block)};
}

DecodedReceipt DecodeReceipt(bytes::View data) {
  DecodedReceipt out;
  // The decoded elements are kept in the result even when decoding fails later.
  tlv::Decoded tvs = tlv::Decode(data);
  out.elements = std::move(tvs.tvs);
  if (tvs.err) {
    out.err = errors::Wrapf(tvs.err, "failed to decode receipt tlv struct");
    return out;
  }
  if (out.elements.size() != 1) {
    out.err =
        errors::Wrapf(ErrBadReceiptBlockData, "found %v tlv structs, 1 struct expected", out.elements.size());
    return out;
  }
  // The outer tag is not checked: the element's children are read as a receipt.
  if (auto err = out.receipt.Decode(out.elements[0]->TVs)) {
    out.err = errors::Wrapf(err, "failed to decode receipt struct");
    return out;
  }
  // The block is rebuilt from the decoded receipt, so a decoded receipt passes the same checks as
  // an encoded one.
  auto block = MakeTotalBlock(out.receipt);
  if (!block) {
    out.err = errors::Wrapf(block.error(), "failed to make total block");
    return out;
  }
  out.totalBlock = std::move(*block);
  return out;
}

bytes::Bytes PaddEncodedReceipt(bytes::View encoded) {
  bytes::Bytes out(encoded.begin(), encoded.end());
  // Padding is always added, a full unit when the size is already a multiple: 13 bytes become 16,
  // and 16 become 24.
  out.resize(encoded.size() + kPadUnit - encoded.size() % kPadUnit, 0);
  return out;
}

bytes::Bytes CalcHash(bytes::View data) {
  auto h = crypto::uzdst::digest::uzdst11062009a2::NewA();
  h.Write(data);
  // The digest is returned with its bytes in reverse order.
  return bytes::Reversed(h.Sum());
}

}  // namespace varkoll::codec::receipt::receipt10
