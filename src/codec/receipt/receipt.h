// Package receipt: the base errors of the receipt format, shared by its versions.
#pragma once

#include "errors/errors.h"

namespace varkoll::codec::receipt {

extern const errors::Error ErrItemPriceTooBig;          // "item price is too big"
extern const errors::Error ErrItemVATTooBig;            // "item vat is too big"
extern const errors::Error ErrItemAmountTooBig;         // "item amount is too big"
extern const errors::Error ErrItemDiscountTooBig;       // "item discount is too big"
extern const errors::Error ErrItemOtherTooBig;          // "item other is too big"
extern const errors::Error ErrReceivedCashTooBig;       // "received cash is too big"
extern const errors::Error ErrReceivedCardTooBig;       // "received card is too big"
extern const errors::Error ErrMath;                     // "math error"
extern const errors::Error ErrBadReceiptBlockData;      // "bad receipt block data"
extern const errors::Error ErrBadReceiptTLVSyntax;      // "bad receipt tlv syntax"
extern const errors::Error ErrBadReceiptItemTLVSyntax;  // "bad receipt item tlv syntax"

}  // namespace varkoll::codec::receipt
