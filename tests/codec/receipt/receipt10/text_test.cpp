/*
 * Tests the text tables a receipt prints. MainString gives the item details table, then the
 * summary table with its "Receipt" caption. ExtraString adds the Location, RefundInfo and
 * ExtraInfo tables, each only when that part is set. The format verbs choose between these: plain
 * verbs give the main text, the plus flag appends the extra tables, q quotes the text and d prints
 * nothing. Money is shown in hundredths, amounts in thousandths.
 */
#include <gtest/gtest.h>

#include "codec/receipt/receipt10/receipt10.h"
#include "fixture.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

using testing::kTime;
using Text = testing::ReceiptTest;

// Substring test used for cells whose padding depends on the other rows.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Money is stored in hundredths: 12345 prints as 123.45 and 5 as 0.05. With no items the final
// price is 0, so the change equals the 123.50 received.
TEST_F(Text, SummaryTableGolden) {
  Receipt r;
  r.Time = kTime();
  r.ReceivedCash = 12345;
  r.ReceivedCard = 5;
  const std::string s = r.MainString("");
  const std::string summary =
      "+---------------------+--------------+--------------+---------------+--------+\n"
      "|        Time         | ReceivedCash | ReceivedCard | TotalReceived | Change |\n"
      "+---------------------+--------------+--------------+---------------+--------+\n"
      "| 2023-07-05 09:08:07 | 123.45       | 0.05         | 123.50        | 123.50 |\n"
      "+---------------------+--------------+--------------+---------------+--------+\n"
      "Receipt\n";
  ASSERT_GE(s.size(), summary.size());
  EXPECT_EQ(s.substr(s.size() - summary.size()), summary);
  // Without items the details table has its header and the footer of zero totals.
  const std::string details = s.substr(0, s.size() - summary.size());
  EXPECT_TRUE(details.ends_with("Details\n")) << details;
  EXPECT_TRUE(Has(details, "| Number |")) << details;
  EXPECT_TRUE(Has(details, "| Price - ( Discount + Other ) |")) << details;
  EXPECT_TRUE(Has(details, "Totals")) << details;
  EXPECT_TRUE(Has(details, " 0.00 |")) << details;
  // Rule, header, rule, footer, rule, caption.
  EXPECT_EQ(std::count(details.begin(), details.end(), '\n'), 6);
}

// A thousand items widen the number column to "1000.", which sets the padding the first row's
// cells are checked against.
TEST_F(Text, ItemCells) {
  Receipt r;
  r.Time = kTime();
  for (int i = 0; i < 1000; ++i) r.Items.push_back(testing::Item(1));
  ReceiptItem& first = r.Items[0];
  first.Name = "Нон";
  first.Price = 12345;
  // An amount of 1500 prints with three decimals as 1.500.
  first.Amount = 1500;
  first.VATPercent = 12;
  first.Discount = 20000;
  first.OwnerType = 2;
  first.CommissionInfo = CommissionInfo{"123456789", "98765432109876"};
  const std::string s = r.String();
  EXPECT_TRUE(Has(s, "|   1.   | Нон    |")) << s.substr(0, 2000);
  EXPECT_TRUE(Has(s, "| 1000.  |"));
  EXPECT_TRUE(Has(s, " 123.45 "));
  EXPECT_TRUE(Has(s, " 1.500 "));
  EXPECT_TRUE(Has(s, " 12% "));
  // 123.45 − 200.00 = −76.55. A discount above the price is printed as it is, not clamped.
  EXPECT_TRUE(Has(s, " -76.55 "));  // the line's final price is negative
  EXPECT_TRUE(Has(s, " 123456789 "));
  EXPECT_TRUE(Has(s, " 98765432109876 "));
  EXPECT_TRUE(Has(s, " 133.44 |"));  // total price: 123.45 + 999 * 0.01
}

TEST_F(Text, VerbsAndExtraTables) {
  Receipt r = testing::FullReceipt();
  const std::string main = r.MainString("");
  const std::string extra = r.ExtraString("");
  EXPECT_EQ(fmt::Sprintf("%v", r), main);
  EXPECT_EQ(fmt::Sprintf("%s", r), main);
  // A width flag is accepted and ignored.
  EXPECT_EQ(fmt::Sprintf("%5v", r), main);  // the padding changes nothing
  EXPECT_EQ(fmt::Sprintf("%+v", r), main + extra);
  EXPECT_EQ(fmt::Sprintf("%q", r), fmt::Quote(r.String()));
  // Verbs other than v, s and q print nothing.
  EXPECT_EQ(fmt::Sprintf("%d", r), "");
  const size_t loc = extra.find("Location\n"), ref = extra.find("RefundInfo\n"),
               ext = extra.find("ExtraInfo\n");
  ASSERT_NE(loc, std::string::npos);
  EXPECT_LT(loc, ref);
  EXPECT_LT(ref, ext);
  EXPECT_TRUE(Has(extra, "| 69.240000 | 41.300000 |")) << extra;
  EXPECT_TRUE(Has(extra, "| AB012345678901 | 77         | 2023-07-01 10:00:00 | 0a0b0c0d0e0f |")) << extra;
  EXPECT_TRUE(Has(extra, "| 302000000 |")) << extra;
  EXPECT_TRUE(Has(extra, "| 3                 | 5000              |")) << extra;

  Receipt bare;
  // A receipt with no optional parts has no extra tables at all. An empty refund record still
  // prints a row, with sequence 0 and blank cells.
  EXPECT_EQ(bare.ExtraString(""), "");
  bare.RefundInfo = RefundInfo{};
  EXPECT_TRUE(Has(bare.ExtraString(""), "|            | 0          |          |            |\n"))
      << bare.ExtraString("");
}

}  // namespace
}  // namespace varkoll::codec::receipt::receipt10
