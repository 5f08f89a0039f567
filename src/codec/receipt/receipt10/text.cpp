// The debug text of a receipt: plain text tables for the log, drawn here by hand.
#include "codec/receipt/receipt10/receipt10.h"
#include "timetext/timetext.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

// Render centers the header, left-aligns the rows and right-aligns the footer.
enum class Align { kLeft, kCenter, kRight };

// Characters of a UTF-8 text (continuation bytes do not count).
size_t Chars(std::string_view s) {
  size_t n = 0;
  // Only bytes whose top two bits are 10 are skipped, so a two-byte letter such as "é" counts once
  // and a plain ASCII text counts every byte.
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// A bordered text table: caption under it, header, rows and footer each separated by a rule.
class Table {
 public:
  Table(std::string caption, std::vector<std::string> header)
      : caption_(std::move(caption)), header_(std::move(header)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void Footer(std::vector<std::string> cells) { footer_ = std::move(cells); }

  std::string Render() const {
    // The header fixes the number of columns: cells past it in a row or footer are neither
    // measured nor drawn.
    std::vector<size_t> width(header_.size(), 0);
    auto measure = [&](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size() && i < width.size(); ++i)
        width[i] = std::max(width[i], Chars(cells[i]));
    };
    measure(header_);
    for (const auto& r : rows_) measure(r);
    // An unset footer is empty and leaves the widths as they are.
    measure(footer_);

    std::string rule = "+";
    // Each column gets one space on each side of its widest cell, so widths 3 and 5 give
    // "+-----+-------+".
    for (size_t w : width) rule += std::string(w + 2, '-') + "+";
    rule += "\n";
    auto line = [&](const std::vector<std::string>& cells, Align align) {
      std::string out = "|";
      for (size_t i = 0; i < width.size(); ++i) {
        // A row shorter than the header gets blank cells for its missing columns.
        const std::string cell = i < cells.size() ? cells[i] : "";
        // This cannot go below zero, because every drawn cell was measured into width[i] above.
        const size_t gap = width[i] - Chars(cell);
        // Centering puts the odd space on the right: a gap of 3 gives 1 space before the cell and
        // 2 after.
        const size_t left = align == Align::kLeft ? 0 : align == Align::kRight ? gap : gap / 2;
        out.push_back(' ');
        out.append(left, ' ');
        out.append(cell);
        out.append(gap - left, ' ');
        out.append(" |");
      }
      return out + "\n";
    };

    std::string out = rule + line(header_, Align::kCenter) + rule;
    for (const auto& r : rows_) out += line(r, Align::kLeft);
    // An empty table goes straight from the header's rule to the footer or caption, without a
    // second rule.
    if (!rows_.empty()) out += rule;
    if (!footer_.empty()) out += line(footer_, Align::kRight) + rule;
    // The caption sits below the last rule, outside the border.
    return out + caption_ + "\n";
  }

 private:
  std::string caption_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> footer_;
};

// Amounts are kept in hundredths, so 12345 prints as "123.45" and a negative final price of -150
// prints as "-1.50".
std::string Money(double hundredths) { return fmt::Sprintf("%0.2f", hundredths / 100); }
std::string Money(uint64_t v) { return Money(static_cast<double>(v)); }
std::string Money(int64_t v) { return Money(static_cast<double>(v)); }

std::string FormatTime(Time t) { return timetext::Short(t); }

std::string ItemsTable(const Receipt& r) {
  Table t("Details", {"Number", "Name", "Barcode", "Label", "SPIC", "Units", "PackageCode", "OwnerType",
                      "Price", "VATPercent", "VAT", "Amount", "Discount", "Other", "Commissioner TIN",
                      "Commissioner PINFL", "Price - ( Discount + Other )"});
  for (size_t i = 0; i < r.Items.size(); ++i) {
    const ReceiptItem& it = r.Items[i];
    // The number is right-aligned in three places with a dot ("  1."), and Amount is in
    // thousandths, so 1500 prints as "1.500".
    t.Row({fmt::Sprintf("%3v.", i + 1), it.Name, it.Barcode, it.Label, it.SPIC, fmt::Sprint(it.Units),
           it.PackageCode, it.OwnerType ? fmt::Sprint(*it.OwnerType) : "", Money(it.Price),
           fmt::Sprintf("%v%%", it.VATPercent), Money(it.VAT),
           fmt::Sprintf("%0.3f", static_cast<double>(it.Amount) / 1000), Money(it.Discount), Money(it.Other),
           it.CommissionInfo ? it.CommissionInfo->TIN : "", it.CommissionInfo ? it.CommissionInfo->PINFL : "",
           Money(it.FinalPrice())});
  }
  // These 17 cells line up with the 17 header columns: "Totals" under Name and the sums under
  // Price, VAT, Discount, Other and the final price.
  t.Footer({"", "Totals", "", "", "", "", "", "", Money(r.TotalPrice()), "", Money(r.TotalVAT()), "",
            Money(r.TotalDiscount()), Money(r.TotalOther()), "", "", Money(r.FinalPrice())});
  return t.Render();
}

std::string SummaryTable(const Receipt& r) {
  Table t("Receipt", {"Time", "ReceivedCash", "ReceivedCard", "TotalReceived", "Change"});
  t.Row({FormatTime(r.Time), Money(r.ReceivedCash), Money(r.ReceivedCard), Money(r.TotalReceived()),
         Money(r.Change())});
  return t.Render();
}

std::string LocationTable(const Location& l) {
  Table t("Location", {"Longitude", "Latitude"});
  t.Row({fmt::Sprintf("%f", l.Longitude), fmt::Sprintf("%f", l.Latitude)});
  return t.Render();
}

std::string RefundTable(const RefundInfo& ri) {
  Table t("RefundInfo", {"TerminalID", "ReceiptSeq", "DateTime", "FiscalSign"});
  t.Row({ri.TerminalID ? ri.TerminalID->String() : "", fmt::Sprint(ri.ReceiptSeq),
         ri.DateTime ? FormatTime(*ri.DateTime) : "", fmt::Sprintf("%x", ri.FiscalSign)});
  return t.Render();
}

std::string ExtraTable(const ExtraInfo& e) {
  Table t("ExtraInfo", {"TIN", "PINFL", "CarNumber", "PhoneNumber", "QRPaymentID", "QRPaymentProvider",
                        "CashedOutFromCard", "PPTID", "CardType", "Other"});
  t.Row({e.TIN, e.PINFL, e.CarNumber, e.PhoneNumber, e.QRPaymentID, fmt::Sprint(e.QRPaymentProvider),
         fmt::Sprint(e.CashedOutFromCard), e.PPTID, fmt::Sprint(e.CardType), e.Other});
  return t.Render();
}

}  // namespace

// The padding only separates cells of tables without white space, which these are not, so
// it leaves the text as it is.
std::string Receipt::MainString(std::string_view /*padding*/) const {
  return ItemsTable(*this) + SummaryTable(*this);
}

std::string Receipt::ExtraString(std::string_view /*padding*/) const {
  std::string out;
  // Each optional part is drawn only when present, always in the order location, refund, extra.
  if (Location) out += LocationTable(*Location);
  if (RefundInfo) out += RefundTable(*RefundInfo);
  if (ExtraInfo) out += ExtraTable(*ExtraInfo);
  return out;
}

// For 'q' the quoted String() is written, for 's' and 'v' the main tables plus the optional ones
// when the '+' flag is set, and any other verb writes nothing.
void Receipt::Format(fmt::State& st, char verb) const {
  switch (verb) {
    case 'q':
      st.Write(fmt::Quote(String()));
      break;
    case 's':
    case 'v': {
      // The width becomes a padding string of that many spaces, which MainString and ExtraString
      // take but do not use.
      const std::string padding(st.Width().value_or(0), ' ');
      st.Write(MainString(padding));
      if (st.Flag('+')) st.Write(ExtraString(padding));
      break;
    }
    default:
      break;
  }
}

}  // namespace varkoll::codec::receipt::receipt10
