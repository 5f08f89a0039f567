/*
 * Turns the JSON-RPC receipt arguments into the receipt10 encoding and checks what they carry.
 * Small parsers read 14-digit local times and receipt sequence numbers. validateRefundInfo uses
 * them to turn a refund reference into typed fields. encodeReceipt parses the receipt time, copies
 * the fields into an r10::Receipt and validates it. It returns the padded TLV body, its total
 * block and its hash. Failures reach callers as RPC error records with the reason text as data.
 */
#include "api/encode.h"

#include <array>

#include "api/rpc_error.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "logger/logger.h"

namespace varkoll::api {

namespace r10 = codec::receipt::receipt10;

namespace {

// Empty text is refused; only ASCII '0' to '9' count.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Has no overflow check; every caller here passes at most four digits already checked by
// AllDigits.
int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12 or the table index leaves the array; ParseDigits14 checks the month before
// calling. For example, February 2024 gives 29 and February 2023 gives 28.
int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Compares with ASCII-only case folding, so "receipt" and "RECEIPT" both match "Receipt"; other
// bytes must be equal as they are.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

errors::Error BadRefund(const char* what) { return NewErrorRpc(kBadRefundInfo, what); }

// Decimal digits only, leading zeros allowed, value 1 to 16 digits.
std::optional<uint64_t> ReadReceiptSeq(std::string_view text) {
  // For example, "00012" yields 12 and "0000" yields nothing. The 16-digit cap keeps the value
  // below 10^16, so the loop cannot overflow uint64_t.
  if (!AllDigits(text)) return std::nullopt;
  size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;  // zero
  std::string_view significant = text.substr(first);
  if (significant.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : significant) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

r10::ReceiptItem ConvertItem(const dto::ReceiptItem& it) {
  // CommissionInfo is copied only when the item has one; otherwise the r10 item gets none.
  std::optional<r10::CommissionInfo> commission;
  if (it.CommissionInfo) commission = r10::CommissionInfo{it.CommissionInfo->TIN, it.CommissionInfo->PINFL};
  return r10::NewReceiptItem(it.Name, it.Barcode, it.Label, it.SPIC, it.Units, it.PackageCode, it.OwnerType,
                             it.Price, it.VATPercent, it.VAT, it.Amount, it.Discount, it.Other,
                             std::move(commission));
}

}  // namespace

errors::Result<std::tm> ParseDigits14(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return tl::unexpected(errors::Errorf("parsing time %q as \"YYYYMMDDhhmmss\": %v", text, reason));
  };
  // Checks the shape first, then each field, before tm_mon and tm_mday are set. For example,
  // "20240230120000" fails with "day out of range" and "20240229235959" passes. tm_isdst -1 leaves
  // daylight saving to mktime.
  if (text.size() != 14 || !AllDigits(text)) return fail("want 14 decimal digits");
  std::tm t{};
  t.tm_year = Number(text.substr(0, 4)) - 1900;
  int month = Number(text.substr(4, 2));
  int day = Number(text.substr(6, 2));
  t.tm_hour = Number(text.substr(8, 2));
  t.tm_min = Number(text.substr(10, 2));
  t.tm_sec = Number(text.substr(12, 2));
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(t.tm_year + 1900, month)) return fail("day out of range");
  if (t.tm_hour > 23) return fail("hour out of range");
  if (t.tm_min > 59) return fail("minute out of range");
  if (t.tm_sec > 59) return fail("second out of range");
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  return t;
}

std::string Digits14(timetext::Time t) {
  // Formats in the local zone, in the same form that ParseDigits14 reads.
  std::tm l = timetext::Local(t);
  return fmt::Sprintf("%04d%02d%02d%02d%02d%02d", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour,
                      l.tm_min, l.tm_sec);
}

errors::Result<timetext::Time> LocalTimeOf(const std::tm& fields) {
  // mktime normalises fields that do not exist locally, such as a clock time skipped by a
  // daylight-saving jump, into another time. The result is therefore converted back with
  // localtime_r and compared field by field. Any difference is reported as a time that does not
  // exist in the local zone.
  std::tm probe = fields;
  probe.tm_isdst = -1;
  std::time_t secs = mktime(&probe);
  // A point in time counts nanoseconds in 64 bits, which spans the years 1678 to 2261 only.
  constexpr std::time_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(timetext::Time::duration::max()).count();
  if (secs > kLast || secs < -kLast) {
    return tl::unexpected(errors::Errorf("time %04d-%02d-%02d %02d:%02d:%02d is out of range", fields.tm_year + 1900,
                                         fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                                         fields.tm_sec));
  }
  std::tm back{};
  // mktime's failure value -1 is refused here as well.
  if (secs == static_cast<std::time_t>(-1) || localtime_r(&secs, &back) == nullptr ||
      back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon || back.tm_mday != fields.tm_mday ||
      back.tm_hour != fields.tm_hour || back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec) {
    return tl::unexpected(errors::Errorf("time %04d-%02d-%02d %02d:%02d:%02d does not exist in the local zone",
                                         fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                                         fields.tm_hour, fields.tm_min, fields.tm_sec));
  }
  return std::chrono::system_clock::from_time_t(secs);
}

errors::Error CheckReceiptItems(const dto::RegisterReceiptArgs& args) {
  // A missing Receipt, missing Items and an empty list all give the same error text.
  if (args.Receipt && args.Receipt->Items && !args.Receipt->Items->empty()) return nullptr;
  return NewErrorRpc(kIllegalArgument, "receipt items count: []");
}

errors::Error CheckNullReceiptItems(const Json& params) {
  // Works on the raw params, matching keys in any ASCII case at both levels. Params that are not
  // an object, and keys whose values are not an object or array, pass. The index is 1-based: a
  // null third item gives "receipt item 3 is null".
  if (!params.is_object()) return nullptr;
  for (const auto& [key, receipt] : params.items()) {
    if (!SameKey(key, "Receipt") || !receipt.is_object()) continue;
    for (const auto& [itemsKey, items] : receipt.items()) {
      if (!SameKey(itemsKey, "Items") || !items.is_array()) continue;
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_null()) return NewErrorRpc(kIllegalArgument, fmt::Sprintf("receipt item %v is null", i + 1));
      }
    }
  }
  return nullptr;
}

tl::expected<RefundReference, errors::Error> validateRefundInfo(const std::optional<dto::RefundInfo>& info) {
  // The checks run in this order and the first failure is returned: presence, terminal id, receipt
  // seq, date time, fiscal sign. Every failure after the presence check is kBadRefundInfo.
  if (!info) return tl::unexpected(NewErrorRpc(kNoRefundInfo, "no refund info passed"));
  auto tid = codec::NewTerminalIDFromString(info->TerminalID);
  if (!tid) return tl::unexpected(BadRefund("bad refund info terminal id value"));
  auto seqValue = ReadReceiptSeq(info->ReceiptSeq);
  if (!seqValue) return tl::unexpected(BadRefund("bad refund info receipt seq value"));
  auto seq = codec::bcd::NewBCD8fromLong(*seqValue);
  if (!seq) return tl::unexpected(BadRefund("bad refund info receipt seq value"));
  auto fields = ParseDigits14(info->DateTime);
  if (!fields) return tl::unexpected(BadRefund("bad refund info date time value"));
  auto time = LocalTimeOf(*fields);
  if (!time) return tl::unexpected(BadRefund("bad refund info date time value"));
  // The fiscal sign must be exactly 12 decimal digits; it is then hex-decoded into 6 bytes. For
  // example, "001234567890" gives 00 12 34 56 78 90.
  if (info->FiscalSign.size() != 12 || !AllDigits(info->FiscalSign)) {
    return tl::unexpected(BadRefund("bad refund info fiscal sign value"));
  }
  auto sign = hex::Decode(info->FiscalSign);
  if (!sign) return tl::unexpected(BadRefund("bad refund info fiscal sign value"));
  // The time is kept both as a point in time and as the parsed fields.
  return RefundReference{*tid, *seq, *time, *fields, bytes::Bytes(sign->begin(), sign->end())};
}

tl::expected<EncodedReceipt, errors::Error> encodeReceipt(const dto::RegisterReceiptArgs& args, uint8_t type) {
  // Without a Receipt, the error is the one CheckReceiptItems gives for that case.
  if (!args.Receipt) return tl::unexpected(CheckReceiptItems(args));
  const dto::Receipt& in = *args.Receipt;

  // The time passes through ParseShort and then LocalTimeOf, so a local time that does not exist
  // is refused just like unreadable text.
  auto fields = timetext::ParseShort(in.Time);
  if (!fields) {
    logger::Errorf("failed to parse time: %v", fields.error());
    return tl::unexpected(NewErrorRpc(kIllegalArgument, FullText(fields.error())));
  }
  auto time = LocalTimeOf(*fields);
  if (!time) {
    logger::Errorf("failed to parse time: %v", time.error());
    return tl::unexpected(NewErrorRpc(kIllegalArgument, FullText(time.error())));
  }

  EncodedReceipt out;
  r10::Receipt& r = out.receipt;
  r.ReceivedCash = in.ReceivedCash;
  r.ReceivedCard = in.ReceivedCard;
  r.Time = *time;
  r.Type = type;
  if (in.OverwriteTotalVAT) {
    r.OverwriteTotalVAT = *in.OverwriteTotalVAT;
    logger::Tracef("overwriting total vat to %v", *in.OverwriteTotalVAT);
  }
  if (in.RefundInfo) {
    // Refund info is checked only when present; VK_TRY_ASSIGN returns validateRefundInfo's error
    // from encodeReceipt at once.
    VK_TRY_ASSIGN(auto ref, validateRefundInfo(in.RefundInfo));
    r.RefundInfo = r10::RefundInfo{ref.terminalID, ref.receiptSeq.ToLong(), ref.time, ref.fiscalSign};
  }
  if (in.Location) {
    r.Location = r10::Location{};
    r.Location->Latitude = in.Location->Latitude;
    r.Location->Longitude = in.Location->Longitude;
  }
  if (in.ExtraInfo) {
    const dto::ExtraInfo& x = *in.ExtraInfo;
    r.ExtraInfo = r10::ExtraInfo{x.TIN,         x.PINFL,       x.CarNumber,         x.PhoneNumber, x.QRPaymentID,
                                 x.QRPaymentProvider, x.CashedOutFromCard, x.PPTID, x.CardType,    x.Other};
  }
  if (in.Items) {
    r.Items.reserve(in.Items->size());
    for (const dto::ReceiptItem& it : *in.Items) r.Items.push_back(ConvertItem(it));
  }

  // The whole receipt is printed only at log levels above 5.
  if (logger::GetLevel() > 5) logger::Printf("%+v\n", r);

  // Every problem is logged, but only the first goes into the returned error.
  std::vector<errors::Error> problems = r.Validate();
  if (!problems.empty()) {
    for (const errors::Error& p : problems) logger::Errorf("failed to validate receipt: %+v", p);
    return tl::unexpected(NewErrorRpc(kCannotEncodeReceipt, FullText(problems.front())));
  }

  auto encoded = r10::EncodeReceipt(r);
  if (!encoded) {
    logger::Errorf("failed to encode receipt: %+v", encoded.error());
    return tl::unexpected(NewErrorRpc(kCannotEncodeReceipt, FullText(encoded.error())));
  }
  // The digest is computed over the padded body, so padding must come first.
  out.body = r10::PaddEncodedReceipt(encoded->tlv);
  out.totalBlock = std::move(encoded->totalBlock);
  out.digest = r10::CalcHash(out.body);
  return out;
}

}  // namespace varkoll::api
