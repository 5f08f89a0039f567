/*
 * Tests the error library. Wrapf adds context messages to a chain over a base error, and the fmt
 * verbs print either the base text or the whole chain. Is and Unwrap compare errors by identity,
 * and Detach copies a chain so that later wrapping stays apart. The VK_TRY macros forward the
 * first failure out of functions returning Result or Error. Wrapping a chain grows it in place, so
 * tests that reuse one chain depend on the order of their Wrapf calls.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varkoll::errors {
namespace {

const Error ErrBadData = New("bad data");

TEST(Error, ChainTextForms) {
  // %x renders each byte vector as hex, so {1} prints as 01. The message shows only in the %+v
  // form; the short verbs give the base text.
  Error e = Wrapf(ErrBadData, "key hash %x != calc hash %x", std::vector<uint8_t>{1}, std::vector<uint8_t>{2});
  EXPECT_EQ(fmt::Sprintf("%v", e), "bad data");
  EXPECT_EQ(fmt::Sprintf("%s", e), "bad data");
  EXPECT_EQ(fmt::Sprintf("%q", e), "\"bad data\"");
  // Verbs other than v, s and q print nothing for an error.
  EXPECT_EQ(fmt::Sprintf("%x|%d", e, e), "|");
  EXPECT_EQ(fmt::Sprintf("%+v", e), "key hash 01 != calc hash 02\n  bad data\n");
  EXPECT_EQ(e.Text(), "bad data");
}

TEST(Error, FullFormThreeDeepNewestFirst) {
  Error e = Wrapf(ErrBadData, "failed to read size");
  // Wrapf on a chain appends to it in place and returns that same chain, so the bare Wrapf call
  // below still changes e.
  Error same = Wrapf(e, "failed to open fkey file");
  EXPECT_EQ(same, e) << "wrapping a chain returns that chain";
  Wrapf(e, "outer\nsecond line");
  EXPECT_EQ(fmt::Sprintf("%+v", e),
            "outer\nsecond line\n  failed to open fkey file\n    failed to read size\n      bad data\n");
  // In %+w.pv the width is the first indent and the precision the extra indent per level: 3.1
  // gives 3, 4, 5 and 6 spaces, and 0.0 gives none. All lines of one message share its indent.
  EXPECT_EQ(fmt::Sprintf("%+0.0v", e),
            "outer\nsecond line\nfailed to open fkey file\nfailed to read size\nbad data\n");
  EXPECT_EQ(fmt::Sprintf("%+3.1v", e),
            "   outer\n   second line\n    failed to open fkey file\n     failed to read size\n      bad data\n");
}

TEST(Error, BaseErrorsStayUnchanged) {
  Error a = Wrapf(ErrBadData, "first");
  Error b = Wrapf(ErrBadData, "second");
  EXPECT_NE(a, b);
  // Each wrap of a base error makes a new chain. The base stays a plain error, and its full form
  // has no trailing newline.
  EXPECT_EQ(ErrBadData.AsChain(), nullptr);
  EXPECT_EQ(fmt::Sprintf("%+v", ErrBadData), "bad data");
  EXPECT_EQ(a.AsChain()->Messages().size(), 1u);
  EXPECT_EQ(b.AsChain()->Messages().size(), 1u);
}

TEST(Error, IsAndUnwrapOneLevel) {
  Error other = New("bad data");
  Error e = Wrapf(ErrBadData, "ctx");
  EXPECT_TRUE(Is(e, ErrBadData));
  EXPECT_TRUE(Is(ErrBadData, ErrBadData));
  // A second New with the same text is a different error.
  EXPECT_FALSE(Is(e, other)) << "identity, not text";
  EXPECT_EQ(Unwrap(e), ErrBadData);
  EXPECT_EQ(Unwrap(ErrBadData), ErrBadData);
  Error inner = Wrapf(New("x"), "ctx");
  Error outer(std::make_shared<Chain>(inner, "wrapped"));
  // Is looks only at the error and its direct cause. Here outer's cause is the inner chain, not x.
  EXPECT_FALSE(Is(outer, Unwrap(inner)));
}

TEST(Error, LimitAndIsNil) {
  std::vector<uint8_t> v(12, 1);
  EXPECT_EQ(Limit(v, 8).size(), 8u);
  EXPECT_EQ(Limit(std::span<const uint8_t>(v).first(3), 8).size(), 3u);
  int* null = nullptr;
  std::shared_ptr<int> empty;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null));
  EXPECT_TRUE(IsNil(empty));
  EXPECT_TRUE(IsNil(Error()));
  // An empty container is a value, not nil.
  EXPECT_FALSE(IsNil(std::vector<int>{}));
  EXPECT_FALSE(IsNil(ErrBadData));
}

TEST(Error, SyscallText) {
  // The text joins the operation, the path and the errno description in lower case.
  EXPECT_EQ(FromErrno(ENOENT, "open", "config.ini").Text(), "open config.ini: no such file or directory");
}

TEST(Detach, WrappingTheCopyLeavesTheOriginal) {
  Error original = Wrapf(ErrBadData, "first");
  Error copy = Detach(original);
  Wrapf(copy, "only on the copy");
  Wrapf(original, "only on the original");
  EXPECT_EQ(fmt::Sprintf("%+v", original), "only on the original\n  first\n    bad data\n");
  EXPECT_EQ(fmt::Sprintf("%+v", copy), "only on the copy\n  first\n    bad data\n");
  EXPECT_TRUE(Is(copy, ErrBadData)) << "the cause keeps its identity";
  EXPECT_NE(copy, original);
}

TEST(Detach, NestedChainsAreCopiedWhole) {
  Error inner = Wrapf(New("x"), "inner");
  Error outer(std::make_shared<Chain>(inner, "outer"));
  Error copy = Detach(outer);
  Wrapf(inner, "added later");
  // The full form lists the outer chain's messages and then the cause's base text, so "inner" does
  // not appear. The Messages check shows that the detached inner copy kept one message despite the
  // later Wrapf.
  EXPECT_EQ(fmt::Sprintf("%+v", copy), "outer\n  x\n");
  EXPECT_EQ(copy.AsChain()->Cause().AsChain()->Messages(), std::vector<std::string>{"inner"});
}

TEST(Detach, PlainErrorsAndNoErrorStayAsTheyAre) {
  EXPECT_EQ(Detach(ErrBadData), ErrBadData);
  EXPECT_TRUE(Detach(Error()).IsNil());
  Error sys = FromErrno(ENOENT, "open", "a");
  EXPECT_EQ(Detach(sys), sys);
}

TEST(Detach, CopiesWrappedOnTwoThreadsStaySeparate) {
  Error shared = Wrapf(ErrBadData, "kept");
  std::vector<Error> copies(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < copies.size(); ++t) {
    // Each copy is detached on the main thread before its worker starts, so the workers never
    // touch shared. The 100 wraps on top of the one copied message give 101.
    copies[t] = Detach(shared);
    threads.emplace_back([&copies, t] {
      for (int i = 0; i < 100; ++i) Wrapf(copies[t], "thread %v step %v", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.AsChain()->Messages().size(), 1u);
  for (const Error& c : copies) EXPECT_EQ(c.AsChain()->Messages().size(), 101u);
}

// A small pipeline of the forwarding macros: every stage may fail.
const Error ErrStage = New("stage failed");

Result<int> Number(bool ok, int v) {
  if (!ok) return tl::unexpected(Wrapf(ErrStage, "number %v", v));
  return v;
}
Error Check(bool ok) { return ok ? Error() : Wrapf(ErrStage, "check"); }

Result<int> SumOfTwo(bool first, bool check, bool second) {
  // VK_TRY_ASSIGN either binds the Result's value or returns its error from SumOfTwo. VK_TRY does
  // the same with an Error, so no later stage runs after a failure.
  VK_TRY_ASSIGN(const int a, Number(first, 1));
  VK_TRY(Check(check));
  VK_TRY_ASSIGN(auto b, Number(second, 2));
  return a + b;
}

Error AsPlainError(bool first, bool second) {
  // VK_TRY also accepts a Result, whether temporary or named, inside a function that returns a
  // plain Error.
  VK_TRY(Number(first, 1));
  Result<int> kept = Number(second, 2);
  VK_TRY(kept);
  // nullptr converts to a nil Error, meaning success.
  return nullptr;
}

Result<void> AsVoid(bool ok) {
  VK_TRY(Check(ok));
  return {};
}

Result<std::unique_ptr<int>> MoveOnly(bool ok) {
  // The value is moved out of the Result, so move-only types pass through.
  VK_TRY_ASSIGN(auto v, Result<std::unique_ptr<int>>(std::make_unique<int>(7)));
  VK_TRY(Check(ok));
  return v;
}

TEST(Forwarding, ReturnsTheFirstFailureOrTheValue) {
  struct Case {
    bool first, check, second;
    int want;                 // the sum when all pass
    std::string wantMessage;  // the newest message of the failure
  };
  // When every stage fails, the first message wins, because forwarding stops at number 1.
  const Case cases[] = {
      {true, true, true, 3, ""},
      {false, true, true, 0, "number 1"},
      {true, false, true, 0, "check"},
      {true, true, false, 0, "number 2"},
      {false, false, false, 0, "number 1"},
  };
  for (const Case& c : cases) {
    Result<int> r = SumOfTwo(c.first, c.check, c.second);
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.wantMessage;
    EXPECT_TRUE(Is(r.error(), ErrStage));
    EXPECT_EQ(r.error().AsChain()->Messages().back(), c.wantMessage);
  }
}

TEST(Forwarding, WorksInFunctionsReturningErrorVoidAndMoveOnlyValues) {
  EXPECT_TRUE(AsPlainError(true, true).IsNil());
  EXPECT_EQ(AsPlainError(false, true).AsChain()->Messages().back(), "number 1");
  EXPECT_EQ(AsPlainError(true, false).AsChain()->Messages().back(), "number 2");
  EXPECT_TRUE(AsVoid(true).has_value());
  EXPECT_TRUE(Is(AsVoid(false).error(), ErrStage));
  auto v = MoveOnly(true);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  EXPECT_FALSE(MoveOnly(false).has_value());
}

}  // namespace
}  // namespace varkoll::errors
