// The total block, the outer receipt element, padding and the receipt digest.
#include <algorithm>

#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

constexpr uint8_t kReceiptTag = 0x8d;
constexpr size_t kBlockAmountSize = 6;
constexpr size_t kPadUnit = 8;

template <class T>
using Result = tl::expected<T, errors::Error>;

void AppendAmount(bytes::Bytes& out, const bcd::BCD8& v) {
  out.insert(out.end(), v.Raw().begin(), v.Raw().begin() + kBlockAmountSize);
}

}  // namespace

tl::expected<bytes::Bytes, errors::Error> MakeTotalBlock(const Receipt& r) {
  bcd::BCD8 totalPrice, totalVAT, totalReduction;
  for (const auto& item : r.Items) {
    auto price = bcd::NewBCD8fromLong(item.Price);
    if (!price) return tl::unexpected(price.error());
    auto vat = bcd::NewBCD8fromLong(item.VAT);
    if (!vat) return tl::unexpected(vat.error());
    auto discount = bcd::NewBCD8fromLong(item.Discount);
    if (!discount) return tl::unexpected(discount.error());
    auto other = bcd::NewBCD8fromLong(item.Other);
    if (!other) return tl::unexpected(other.error());

    auto p = totalPrice.Add(*price);
    if (!p) return tl::unexpected(p.error());
    totalPrice = *p;
    auto v = totalVAT.Add(*vat);
    if (!v) return tl::unexpected(v.error());
    totalVAT = *v;
    auto reduction = discount->Add(*other);
    if (!reduction) return tl::unexpected(reduction.error());
    if (reduction->Compare(*price) > 0) {
      return tl::unexpected(errors::Wrapf(ErrMath, "item total discount %v shouldn't exceed item price %v",
                                          *reduction, *price));
    }
    auto t = totalReduction.Add(*reduction);
    if (!t) return tl::unexpected(t.error());
    totalReduction = *t;
  }

  auto cash = bcd::NewBCD8fromLong(r.ReceivedCash);
  if (!cash) return tl::unexpected(cash.error());
  auto card = bcd::NewBCD8fromLong(r.ReceivedCard);
  if (!card) return tl::unexpected(card.error());
  auto received = cash->Add(*card);
  if (!received) return tl::unexpected(received.error());
  auto finalPrice = totalPrice.Sub(totalReduction);
  if (!finalPrice) return tl::unexpected(finalPrice.error());

  auto difference =
      finalPrice->Compare(*received) >= 0 ? finalPrice->Sub(*received) : received->Sub(*finalPrice);
  if (!difference) return tl::unexpected(difference.error());
  auto allowed = bcd::NewBCD8fromLong(kAllowedDifference);
  if (!allowed) return tl::unexpected(allowed.error());
  if (difference->Compare(*allowed) > 0) {
    return tl::unexpected(errors::Wrapf(ErrMath, "difference %v between %v and %v is larger than %v",
                                        *difference, *finalPrice, *received, kAllowedDifference));
  }

  bcd::BCD8 vat = totalVAT;
  if (r.OverwriteTotalVAT) {
    auto o = bcd::NewBCD8fromLong(*r.OverwriteTotalVAT);
    if (!o) return tl::unexpected(o.error());
    vat = *o;
  }

  bytes::Bytes block;
  block.reserve(kTotalBlockSize);
  AppendAmount(block, *cash);
  AppendAmount(block, *card);
  AppendAmount(block, vat);
  const auto packed = bcd::PackTime(r.Time);
  block.insert(block.end(), packed.begin(), packed.end());
  return block;
}

tl::expected<EncodedReceipt, errors::Error> EncodeReceipt(const Receipt& r) {
  auto block = MakeTotalBlock(r);
  if (!block) return tl::unexpected(errors::Wrapf(block.error(), "failed to make total block"));
  auto body = r.Encode();
  if (!body) return tl::unexpected(body.error());
  auto element = tlv::Encode(kReceiptTag, *body);
  if (!element) return tl::unexpected(element.error());
  return EncodedReceipt{std::move(*element), std::move(*block)};
}

DecodedReceipt DecodeReceipt(bytes::View data) {
  DecodedReceipt out;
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
  out.resize(encoded.size() + kPadUnit - encoded.size() % kPadUnit, 0);
  return out;
}

bytes::Bytes CalcHash(bytes::View data) {
  auto h = crypto::uzdst::digest::uzdst11062009a2::NewA();
  h.Write(data);
  return bytes::Reversed(h.Sum());
}

}  // namespace varkoll::codec::receipt::receipt10
