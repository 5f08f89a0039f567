// The statements a connection keeps: prepared once, clean at every use however the last one
// ended, and a second use of the same text while the first still runs gets its own.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fixture.h"

namespace varkoll::storage::testing {
namespace {

class KeptStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlite::Connection::Open(dir_.File("kept.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn_ = std::move(*c);
    ASSERT_FALSE(conn_.Exec("CREATE TABLE t(x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2), (3);"));
  }

  // Statements open on the connection: kept ones and any of their own still alive.
  std::vector<sqlite3_stmt*> Open() const {
    std::vector<sqlite3_stmt*> out;
    for (auto* s = sqlite3_next_stmt(conn_.get(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn_.get(), s)) {
      out.push_back(s);
    }
    return out;
  }
  int Statements() const { return int(Open().size()); }
  bool AnyRunning() const {
    for (auto* s : Open()) {
      if (sqlite3_stmt_busy(s)) return true;
    }
    return false;
  }
  static std::vector<int64_t> Rows(sqlite::Statement& st) {
    std::vector<int64_t> out;
    for (;;) {
      auto row = st.Step();
      if (!row) {
        ADD_FAILURE() << row.error().Text();
        return out;
      }
      if (!*row) return out;
      out.push_back(st.Int(0));
    }
  }

  TempDir dir_;
  sqlite::Connection conn_;
};

TEST_F(KeptStatementTest, PreparedOnceAndCleanAtEveryUse) {
  constexpr std::string_view kSql = "SELECT ?1 FROM t ORDER BY x";
  struct Use {
    const char* what;
    bool bind;
    int64_t value;
  };
  // Each use reads one row of three and stops, as a walk that reached its limit.
  const Use uses[] = {
      {"first use, bound", true, 7},
      {"left in the middle, then used without a value: no value of the last use", false, 0},
      {"bound again", true, 9},
  };
  for (const auto& u : uses) {
    auto st = conn_.Cached(kSql);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    if (u.bind) st->BindInt(1, u.value);
    auto row = st->Step();
    ASSERT_TRUE(row.has_value()) << u.what << ": " << row.error().Text();
    ASSERT_TRUE(*row) << u.what;
    if (u.bind) {
      EXPECT_EQ(st->Int(0), u.value) << u.what;
    } else {
      EXPECT_TRUE(st->IsNull(0)) << u.what;
    }
  }
  EXPECT_EQ(Statements(), 1);
  EXPECT_FALSE(AnyRunning()) << "a statement that went back still holds its read";

  // A moved connection takes its statements along and closes them once.
  sqlite::Connection moved = std::move(conn_);
  conn_ = std::move(moved);
  auto st = conn_.Cached(kSql);
  ASSERT_TRUE(st.has_value());
  st->BindInt(1, 5);
  EXPECT_EQ(Rows(*st), (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(Statements(), 1);
}

TEST_F(KeptStatementTest, FailedUseLeavesItReady) {
  constexpr std::string_view kSql = "INSERT INTO t VALUES (?1)";
  const struct {
    int64_t value;
    bool fails;
  } inserts[] = {{4, false}, {4, true}, {5, false}};
  for (const auto& i : inserts) {
    auto st = conn_.Cached(kSql);
    ASSERT_TRUE(st.has_value());
    auto err = st->BindInt(1, i.value).Run();
    EXPECT_EQ(bool(err), i.fails) << i.value;
    if (i.fails) {
      EXPECT_TRUE(errors::Is(err, ErrBucketExists));
    }
  }
  auto all = conn_.Cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Rows(*all), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(KeptStatementTest, SameTextInsideARunningUseGetsItsOwnStatement) {
  constexpr std::string_view kSql = "SELECT x FROM t ORDER BY x";
  auto outer = conn_.Cached(kSql);
  ASSERT_TRUE(outer.has_value());
  auto first = outer->Step();
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(outer->Int(0), 1);
  {
    auto inner = conn_.Cached(kSql);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(Rows(*inner), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(Statements(), 2);
  }
  // The outer walk goes on where it was.
  EXPECT_EQ(Rows(*outer), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Statements(), 1);
}

}  // namespace
}  // namespace varkoll::storage::testing
