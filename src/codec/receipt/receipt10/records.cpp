// The TLV form of the receipt records: Write in wire order, Decode by tag.
#include <charconv>
#include <cmath>
#include <functional>

#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "codec/text/text2/text2.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

// The one receipt code page codec, made before any task runs.
const text::TextCodec& CodePage() {
  // A function-local static is built on the first call, only once even if threads race to it, and
  // kept for the whole program, so the returned reference never dangles.
  static const auto codec = text::text2::NewTextCodec();
  return *codec;
}

// Writes elements to a sink one by one, counting bytes; the first failure sticks.
class ElementWriter {
 public:
  // Only a reference to the sink is kept, so the sink must outlive the writer; each record's Write
  // makes one on the stack and returns its Result.
  explicit ElementWriter(codec::Writer& sink) : sink_(sink) {}

  void Put(uint8_t tag, bytes::View value) {
    // After the first error every later call is a no-op, so a Write can call every field in turn
    // and look at the error once, at the end.
    if (res_.err) return;
    auto element = tlv::Encode(tag, value);
    if (!element) {
      res_.err = element.error();
      return;
    }
    // The byte count grows even on a partial write, and the sink's error, or its null, takes the
    // place of the still-null error.
    const codec::IOResult w = sink_.Write(*element);
    res_.n += w.n;
    res_.err = w.err;
  }
  void Put(uint8_t tag, std::string_view text) {
    // The characters go out byte for byte with no code-page conversion; only the item name passes
    // through CodePage.
    Put(tag, bytes::View(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void Number(uint8_t tag, uint64_t v) {
    if (res_.err) return;
    // A failure from NewBCD8fromLong becomes the writer's error, and the element is not written.
    auto b = bcd::NewBCD8fromLong(v);
    if (!b) {
      res_.err = b.error();
      return;
    }
    Put(tag, b->Bytes());
  }
  // A time whose packed form would not read back is refused rather than written.
  void Time(uint8_t tag, receipt10::Time t, const char* what) {
    if (res_.err) return;
    // The error names the field: for Receipt::Write it reads "cannot write receipt time" around
    // bcd's error, and that receipt gets no encoding at all.
    if (auto err = bcd::CheckPackableTime(t)) {
      res_.err = errors::Wrapf(err, "cannot write %v", what);
      return;
    }
    Put(tag, bcd::PackTime(t));
  }
  void Decimal(uint8_t tag, double v) {
    char buf[400];
    // Fixed notation with exactly six decimals, so 69.24 becomes "69.240000"; 400 bytes holds even
    // the longest double in fixed form, about 309 integer digits plus sign, point and decimals.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    Put(tag, std::string_view(buf, r.ptr - buf));
  }
  template <class R>
  void Record(uint8_t tag, const R& record) {
    // The nested record is encoded whole first because tlv::Encode needs the complete value; its
    // own errors, such as an unpackable refund time, stop this writer too.
    if (res_.err) return;
    auto body = record.Encode();
    if (!body) {
      res_.err = body.error();
      return;
    }
    Put(tag, *body);
  }
  codec::IOResult Result() const { return res_; }

 private:
  codec::Writer& sink_;
  codec::IOResult res_;
};

template <class R>
tl::expected<bytes::Bytes, errors::Error> EncodeRecord(const R& record) {
  // Every record's Encode runs its Write into an in-memory buffer; on failure the partial bytes
  // are dropped and only the error is returned.
  codec::BufferWriter buf;
  const codec::IOResult r = record.Write(buf);
  if (r.err) return tl::unexpected(r.err);
  return buf.Take();
}

std::string Text(const tlv::TV& tv) { return std::string(bytes::AsString(tv.Value)); }

// Reads a number element; a bad value is wrapped with what (a format with one %x).
template <class T>
errors::Error ReadNumber(const tlv::TV& tv, T& to, const char* what) {
  // what is the format and the value, through errors::Limit with 8, fills its %x. The cast wraps a
  // value too wide for T: a VATPercent element holding 300 gives 300 mod 256 = 44.
  auto b = bcd::NewBCD8(tv.Value);
  if (!b) return errors::Wrapf(b.error(), what, errors::Limit(tv.Value, 8));
  to = static_cast<T>(b->ToLong());
  return nullptr;
}

errors::Error ReadTime(const tlv::TV& tv, Time& to, const char* what) {
  // The target is assigned only on success, so a bad element leaves the field as it was.
  auto t = bcd::UnpackTime(tv.Value);
  if (!t) return errors::Wrapf(t.error(), what, errors::Limit(tv.Value, 8));
  to = *t;
  return nullptr;
}

// The whole value as a decimal number; a leading plus sign is allowed.
errors::Error ReadDecimal(const tlv::TV& tv, double& to, const char* what) {
  std::string_view s = bytes::AsString(tv.Value);
  std::string_view digits = s;
  // from_chars takes no plus sign; one is skipped here, but never before another sign.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Worked cases: "+1.5" gives 1.5, "-1.5" is handled by from_chars itself, "+-1.5" sets twoSigns
  // and is refused, and "+" alone leaves digits empty.
  const bool twoSigns = digits.size() < s.size() && !digits.empty() && digits[0] == '-';
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing bytes, as in "1.5 ", stop the parse short of the end and are refused. Only a range
  // error such as "1e999" reports "value out of range".
  if (digits.empty() || twoSigns || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return errors::Wrapf(errors::Errorf("parsing %v: %v", fmt::Quote(s), why), "%v", what);
  }
  to = v;
  return nullptr;
}

using Action = std::function<errors::Error(const tlv::TV&)>;

// Walks the elements: known tags go through a single-tag reader, others are skipped; the
// list tag (when given) is handled by each, outside the reader.
errors::Error Walk(const tlv::TVS& tvs, const std::map<uint8_t, Action>& actions, uint8_t listTag = 0,
                   const Action& each = nullptr) {
  // One reader per call: its state covers this level's elements only, and each nested record's
  // Decode runs its own Walk with a fresh reader.
  tlv::SingleTagReader reader(ErrBadReceiptTLVSyntax);
  for (const auto& tv : tvs) {
    // The list tag is tested before the map, so its elements bypass the reader and reach each as
    // often as they occur.
    if (each && tv->Tag == listTag) {
      if (auto err = each(*tv)) return err;
      continue;
    }
    auto a = actions.find(tv->Tag);
    // Tags missing from the map are skipped without error.
    if (a == actions.end()) continue;
    // The first error ends the walk. Fields set by earlier elements keep their values, and none is
    // reset beforehand.
    if (auto err = reader.Read(*tv, a->second)) return err;
  }
  return nullptr;
}

Action TextField(std::string& to) {
  // The action holds a reference to the field, so it must not outlive the record; each Decode uses
  // its map only within the one Walk call.
  return [&to](const tlv::TV& tv) {
    to = Text(tv);
    return errors::Error();
  };
}

template <class T>
Action NumberField(T& to, const char* what) {
  return [&to, what](const tlv::TV& tv) { return ReadNumber(tv, to, what); };
}

// A nested record: attached to the parent first, then decoded from the element's children.
template <class R>
Action RecordField(std::optional<R>& to, const char* what) {
  return [&to, what](const tlv::TV& tv) -> errors::Error {
    // emplace swaps in a fresh record and keeps it even when Decode fails, so the parent holds
    // what was read before the error; a failed item, by contrast, is dropped.
    to.emplace();
    if (auto err = to->Decode(tv.TVs)) return errors::Wrapf(err, "%v", what);
    return nullptr;
  };
}

}  // namespace

// --- CommissionInfo ----------------------------------------------------------------------

codec::IOResult CommissionInfo::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  // Both are written even when empty, as zero-length values, unlike ExtraInfo, which leaves out
  // empty texts.
  w.Put(0x01, TIN);
  w.Put(0x02, PINFL);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> CommissionInfo::Encode() const { return EncodeRecord(*this); }

errors::Error CommissionInfo::Decode(const tlv::TVS& tvs) {
  return Walk(tvs, {{0x01, TextField(TIN)}, {0x02, TextField(PINFL)}});
}

// --- RefundInfo --------------------------------------------------------------------------

codec::IOResult RefundInfo::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  // Only TerminalID and DateTime are optional; ReceiptSeq is written even when 0, FiscalSign even
  // when empty.
  if (TerminalID) w.Put(0x01, TerminalID->Bytes());
  w.Number(0x02, ReceiptSeq);
  if (DateTime) w.Time(0x03, *DateTime, "refund info date time");
  w.Put(0x04, FiscalSign);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> RefundInfo::Encode() const { return EncodeRecord(*this); }

errors::Error RefundInfo::Decode(const tlv::TVS& tvs) {
  return Walk(tvs, {
                       {0x01,
                        [this](const tlv::TV& tv) -> errors::Error {
                          auto id = NewTerminalID(tv.Value);
                          if (!id)
                            return errors::Wrapf(id.error(), "bad terminal id value %x",
                                                 errors::Limit(tv.Value, 8));
                          TerminalID = *id;
                          return nullptr;
                        }},
                       {0x02, NumberField(ReceiptSeq, "bad receipt seq value %x")},
                       {0x03,
                        [this](const tlv::TV& tv) -> errors::Error {
                          // The time is read into a local so DateTime is set only after a good
                          // read.
                          Time t{};
                          if (auto err = ReadTime(tv, t, "bad date time value %x")) return err;
                          DateTime = t;
                          return nullptr;
                        }},
                       {0x04,
                        [this](const tlv::TV& tv) {
                          FiscalSign.assign(tv.Value.begin(), tv.Value.end());
                          return errors::Error();
                        }},
                   });
}

// --- Location ----------------------------------------------------------------------------

codec::IOResult Location::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  w.Decimal(0x01, Longitude);
  w.Decimal(0x02, Latitude);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> Location::Encode() const { return EncodeRecord(*this); }

errors::Error Location::Decode(const tlv::TVS& tvs) {
  // Both go through ReadDecimal, so "69.240000" from Decimal reads back as 69.24.
  return Walk(
      tvs,
      {
          {0x01, [this](const tlv::TV& tv) { return ReadDecimal(tv, Longitude, "bad longitude value"); }},
          {0x02, [this](const tlv::TV& tv) { return ReadDecimal(tv, Latitude, "bad latitude value"); }},
      });
}

// --- ExtraInfo ---------------------------------------------------------------------------

codec::IOResult ExtraInfo::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  // Empty texts and zero numbers are left out; decoding into a fresh ExtraInfo gives the same
  // defaults back, because missing tags leave fields untouched.
  if (!TIN.empty()) w.Put(0x01, TIN);
  if (!PINFL.empty()) w.Put(0x02, PINFL);
  if (!CarNumber.empty()) w.Put(0x03, CarNumber);
  if (!PhoneNumber.empty()) w.Put(0x04, PhoneNumber);
  if (!QRPaymentID.empty()) w.Put(0x05, QRPaymentID);
  if (QRPaymentProvider != 0) w.Number(0x06, QRPaymentProvider);
  if (CashedOutFromCard != 0) w.Number(0x07, CashedOutFromCard);
  if (!PPTID.empty()) w.Put(0x08, PPTID);
  // CardType is always written, as one raw byte rather than a BCD number, so CardType 0 still
  // gives a one-byte element.
  const uint8_t cardType[] = {CardType};
  w.Put(0x09, cardType);
  if (!Other.empty()) w.Put(0x0a, Other);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> ExtraInfo::Encode() const { return EncodeRecord(*this); }

namespace {
// A number that reads as 0 when it is no valid BCD8.
template <class T>
Action LenientNumber(T& to) {
  // An invalid BCD8 value reads as 0, not as an error, so a bad QRPaymentProvider or
  // CashedOutFromCard never fails the decode.
  return [&to](const tlv::TV& tv) {
    auto b = bcd::NewBCD8(tv.Value);
    to = b ? static_cast<T>(b->ToLong()) : T{0};
    return errors::Error();
  };
}
}  // namespace

errors::Error ExtraInfo::Decode(const tlv::TVS& tvs) {
  return Walk(tvs, {
                       {0x01, TextField(TIN)},
                       {0x02, TextField(PINFL)},
                       {0x03, TextField(CarNumber)},
                       {0x04, TextField(PhoneNumber)},
                       {0x05, TextField(QRPaymentID)},
                       {0x06, LenientNumber(QRPaymentProvider)},
                       {0x07, LenientNumber(CashedOutFromCard)},
                       {0x08, TextField(PPTID)},
                       {0x09,
                        [this](const tlv::TV& tv) {
                          // Only the first byte counts; an empty value reads as 0 and any further
                          // bytes are ignored.
                          CardType = tv.Value.empty() ? 0 : tv.Value[0];
                          return errors::Error();
                        }},
                       {0x0a, TextField(Other)},
                   });
}

// --- ReceiptItem -------------------------------------------------------------------------

ReceiptItem NewReceiptItem(std::string name, std::string barcode, std::string label, std::string spic,
                           uint64_t units, std::string packageCode, std::optional<uint8_t> ownerType,
                           uint64_t price, uint8_t vatPercent, uint64_t vat, uint64_t amount,
                           uint64_t discount, uint64_t other,
                           std::optional<receipt10::CommissionInfo> commissionInfo) {
  ReceiptItem i;
  i.Name = std::move(name);
  i.Barcode = std::move(barcode);
  i.Label = std::move(label);
  i.SPIC = std::move(spic);
  i.Units = units;
  i.PackageCode = std::move(packageCode);
  i.OwnerType = ownerType;
  i.Price = price;
  i.VATPercent = vatPercent;
  i.VAT = vat;
  i.Amount = amount;
  i.Discount = discount;
  i.Other = other;
  i.CommissionInfo = std::move(commissionInfo);
  return i;
}

codec::IOResult ReceiptItem::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  // Written even when no character of the name has a code-page byte.
  if (!Name.empty()) w.Put(0x01, CodePage().Encode(Name));
  if (!Barcode.empty()) w.Put(0x02, Barcode);
  if (!Label.empty()) w.Put(0x03, Label);
  if (!SPIC.empty()) w.Put(0x04, SPIC);
  if (Units != 0) w.Number(0x05, Units);
  // Tags 11 and 12 go out between 05 and 06, so wire order is not tag order; Decode matches by tag
  // and does not depend on order.
  if (!PackageCode.empty()) w.Put(0x11, PackageCode);
  if (OwnerType) w.Number(0x12, *OwnerType);
  // Price, VATPercent, VAT and Amount are always written, even when 0; the other numbers only when
  // non-zero.
  w.Number(0x06, Price);
  w.Number(0x07, VATPercent);
  w.Number(0x08, VAT);
  w.Number(0x09, Amount);
  if (Discount != 0) w.Number(0x0a, Discount);
  if (Other != 0) w.Number(0x0b, Other);
  if (CommissionInfo) w.Record(0x81, *CommissionInfo);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> ReceiptItem::Encode() const { return EncodeRecord(*this); }

errors::Error ReceiptItem::Decode(const tlv::TVS& tvs) {
  return Walk(tvs, {
                       {0x01,
                        [this](const tlv::TV& tv) {
                          // The name is decoded with the same code page Write used; the other
                          // texts are taken byte for byte.
                          Name = CodePage().Decode(tv.Value);
                          return errors::Error();
                        }},
                       {0x02, TextField(Barcode)},
                       {0x03, TextField(Label)},
                       {0x04, TextField(SPIC)},
                       {0x05, NumberField(Units, "bad units value %x")},
                       {0x11, TextField(PackageCode)},
                       {0x12,
                        [this](const tlv::TV& tv) -> errors::Error {
                          uint8_t v = 0;
                          // OwnerType is set only after a good read, so a bad element leaves it as
                          // it was.
                          if (auto err = ReadNumber(tv, v, "bad owner type value %x")) return err;
                          OwnerType = v;
                          return nullptr;
                        }},
                       {0x06, NumberField(Price, "bad price value %x")},
                       {0x07, NumberField(VATPercent, "bad vat percent value %x")},
                       {0x08, NumberField(VAT, "bad vat value %x")},
                       {0x09, NumberField(Amount, "bad amount value %x")},
                       {0x0a, NumberField(Discount, "bad discount value %x")},
                       {0x0b, NumberField(Other, "bad other value %x")},
                       {0x81, RecordField(CommissionInfo, "failed to decode commission into struct")},
                   });
}

// --- Receipt -----------------------------------------------------------------------------

codec::IOResult Receipt::Write(codec::Writer& sink) const {
  ElementWriter w(sink);
  // Cash, card, time and type are always written; an unpackable time makes the whole Write fail.
  w.Number(0x01, ReceivedCash);
  w.Number(0x02, ReceivedCard);
  w.Time(0x03, Time, "receipt time");
  w.Number(0x04, Type);
  if (OverwriteTotalVAT) w.Number(0x0a, *OverwriteTotalVAT);
  if (RefundInfo) w.Record(0x8d, *RefundInfo);
  if (Location) w.Record(0x8e, *Location);
  // Each item becomes its own 8c element in the order of Items, and Decode appends them back in
  // that order.
  for (const auto& item : Items) w.Record(0x8c, item);
  if (ExtraInfo) w.Record(0x8f, *ExtraInfo);
  return w.Result();
}

tl::expected<bytes::Bytes, errors::Error> Receipt::Encode() const { return EncodeRecord(*this); }

errors::Error Receipt::Decode(const tlv::TVS& tvs) {
  // The map is built on each call because its actions capture this receipt's fields by reference.
  const std::map<uint8_t, Action> actions = {
      {0x01, NumberField(ReceivedCash, "bad received cash value %x")},
      {0x02, NumberField(ReceivedCard, "bad received card value %x")},
      {0x03, [this](const tlv::TV& tv) { return ReadTime(tv, Time, "bad time value %x"); }},
      {0x04, NumberField(Type, "bad type value %x")},
      {0x0a,
       [this](const tlv::TV& tv) -> errors::Error {
         uint64_t v = 0;
         if (auto err = ReadNumber(tv, v, "bad overwrite total vat value %x")) return err;
         OverwriteTotalVAT = v;
         return nullptr;
       }},
      {0x8d, RecordField(RefundInfo, "failed to decode refund info struct")},
      {0x8e, RecordField(Location, "failed to decode location struct")},
      {0x8f, RecordField(ExtraInfo, "failed to decode extra info struct")},
  };
  // Items repeat and keep their order; a failed item is not appended.
  return Walk(tvs, actions, 0x8c, [this](const tlv::TV& tv) -> errors::Error {
    // Each item is decoded into a local so a failed one never reaches Items; Items is not cleared,
    // so decoding into a receipt that already has items adds to them.
    ReceiptItem item;
    if (auto err = item.Decode(tv.TVs)) return errors::Wrapf(err, "failed to decode receipt item struct");
    Items.push_back(std::move(item));
    return nullptr;
  });
}

const std::map<std::string, std::string>& ReceiptTagNames() {
  // Keys are the hex tags from the receipt element 8d down to the leaf, joined by dots. The map
  // sorts them as strings, so "8d.8c.06" comes before "8d.8c.11" even though it is listed after
  // it.
  static const std::map<std::string, std::string> names = {
      {"8d.01", "Receipt.ReceivedCash"},
      {"8d.02", "Receipt.ReceivedCard"},
      {"8d.03", "Receipt.Time"},
      {"8d.04", "Receipt.Type"},
      {"8d.0a", "Receipt.OverwriteTotalVAT"},
      {"8d.8c.01", "Receipt.Item.Name"},
      {"8d.8c.02", "Receipt.Item.Barcode"},
      {"8d.8c.03", "Receipt.Item.Label"},
      {"8d.8c.04", "Receipt.Item.SPIC"},
      {"8d.8c.05", "Receipt.Item.Units"},
      {"8d.8c.11", "Receipt.Item.PackageCode"},
      {"8d.8c.12", "Receipt.Item.OwnerType"},
      {"8d.8c.06", "Receipt.Item.Price"},
      {"8d.8c.07", "Receipt.Item.VATPercent"},
      {"8d.8c.08", "Receipt.Item.VAT"},
      {"8d.8c.09", "Receipt.Item.Amount"},
      {"8d.8c.0a", "Receipt.Item.Discount"},
      {"8d.8c.0b", "Receipt.Item.Other"},
      {"8d.8c.81.01", "Receipt.Item.CommissionInfo.TIN"},
      {"8d.8c.81.02", "Receipt.Item.CommissionInfo.PINFL"},
      {"8d.8d.01", "Receipt.RefundInfo.TerminalID"},
      {"8d.8d.02", "Receipt.RefundInfo.ReceiptSeq"},
      {"8d.8d.03", "Receipt.RefundInfo.DateTime"},
      {"8d.8d.04", "Receipt.RefundInfo.FiscalSign"},
      {"8d.8e.01", "Receipt.Location.Longitude"},
      {"8d.8e.02", "Receipt.Location.Latitude"},
      {"8d.8f.01", "Receipt.ExtraInfo.TIN"},
      {"8d.8f.02", "Receipt.ExtraInfo.PINFL"},
      {"8d.8f.03", "Receipt.ExtraInfo.CarNumber"},
      {"8d.8f.04", "Receipt.ExtraInfo.PhoneNumber"},
      {"8d.8f.05", "Receipt.ExtraInfo.QRPaymentID"},
      {"8d.8f.06", "Receipt.ExtraInfo.QRPaymentProvider"},
      {"8d.8f.07", "Receipt.ExtraInfo.CashedOutFromCard"},
      {"8d.8f.08", "Receipt.ExtraInfo.PPTID"},
      {"8d.8f.09", "Receipt.ExtraInfo.CardType"},
      {"8d.8f.0a", "Receipt.ExtraInfo.Other"},
  };
  return names;
}

}  // namespace varkoll::codec::receipt::receipt10
