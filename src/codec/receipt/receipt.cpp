/*
 * Defines the receipt errors declared in receipt.h, each built once during static initialisation
 * by errors::New from its message text.
 */
#include "codec/receipt/receipt.h"

namespace varkoll::codec::receipt {

const errors::Error ErrItemPriceTooBig = errors::New("item price is too big");
const errors::Error ErrItemVATTooBig = errors::New("item vat is too big");
const errors::Error ErrItemAmountTooBig = errors::New("item amount is too big");
const errors::Error ErrItemDiscountTooBig = errors::New("item discount is too big");
const errors::Error ErrItemOtherTooBig = errors::New("item other is too big");
const errors::Error ErrReceivedCashTooBig = errors::New("received cash is too big");
const errors::Error ErrReceivedCardTooBig = errors::New("received card is too big");
const errors::Error ErrMath = errors::New("math error");
const errors::Error ErrBadReceiptBlockData = errors::New("bad receipt block data");
// The receipt10 record decoders hand this one to tlv::SingleTagReader as the error it reports.
const errors::Error ErrBadReceiptTLVSyntax = errors::New("bad receipt tlv syntax");
const errors::Error ErrBadReceiptItemTLVSyntax = errors::New("bad receipt item tlv syntax");

}  // namespace varkoll::codec::receipt
