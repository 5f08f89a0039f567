#include "errors/errors.h"

#include <gtest/gtest.h>

#include <memory>

namespace varkoll::errors {
namespace {

const Error ErrBadData = New("bad data");

TEST(Error, ChainTextForms) {
  Error e = Wrapf(ErrBadData, "key hash %x != calc hash %x", std::vector<uint8_t>{1}, std::vector<uint8_t>{2});
  EXPECT_EQ(fmt::Sprintf("%v", e), "bad data");
  EXPECT_EQ(fmt::Sprintf("%s", e), "bad data");
  EXPECT_EQ(fmt::Sprintf("%q", e), "\"bad data\"");
  EXPECT_EQ(fmt::Sprintf("%x|%d", e, e), "|");
  EXPECT_EQ(fmt::Sprintf("%+v", e), "key hash 01 != calc hash 02\n  bad data\n");
  EXPECT_EQ(e.Text(), "bad data");
}

TEST(Error, FullFormThreeDeepNewestFirst) {
  Error e = Wrapf(ErrBadData, "failed to read size");
  Error same = Wrapf(e, "failed to open fkey file");
  EXPECT_EQ(same, e) << "wrapping a chain returns that chain";
  Wrapf(e, "outer\nsecond line");
  EXPECT_EQ(fmt::Sprintf("%+v", e),
            "outer\nsecond line\n  failed to open fkey file\n    failed to read size\n      bad data\n");
  EXPECT_EQ(fmt::Sprintf("%+0.0v", e),
            "outer\nsecond line\nfailed to open fkey file\nfailed to read size\nbad data\n");
  EXPECT_EQ(fmt::Sprintf("%+3.1v", e),
            "   outer\n   second line\n    failed to open fkey file\n     failed to read size\n      bad data\n");
}

TEST(Error, BaseErrorsStayUnchanged) {
  Error a = Wrapf(ErrBadData, "first");
  Error b = Wrapf(ErrBadData, "second");
  EXPECT_NE(a, b);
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
  EXPECT_FALSE(Is(e, other)) << "identity, not text";
  EXPECT_EQ(Unwrap(e), ErrBadData);
  EXPECT_EQ(Unwrap(ErrBadData), ErrBadData);
  Error inner = Wrapf(New("x"), "ctx");
  Error outer(std::make_shared<Chain>(inner, "wrapped"));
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
  EXPECT_FALSE(IsNil(std::vector<int>{}));
  EXPECT_FALSE(IsNil(ErrBadData));
}

TEST(Error, SyscallText) {
  EXPECT_EQ(FromErrno(ENOENT, "open", "config.ini").Text(), "open config.ini: no such file or directory");
}

}  // namespace
}  // namespace varkoll::errors
