#include "platform/error/error.h"

#include <gtest/gtest.h>

#include "platform/error/result.h"

namespace qv {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

TEST(ErrorTest, WrapKeepsCauseAndItsFacts) {
  Error inner = SystemError(ETIMEDOUT, "read unix /x");
  Error outer = Wrap(Wrap(inner, "get record"), "read user record");
  EXPECT_EQ(outer.message(), "read user record: get record: read unix /x: Connection timed out");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "get record: read unix /x: Connection timed out");
  EXPECT_TRUE(IsTimeout(outer));
  EXPECT_EQ(ErrnoOf(outer), ETIMEDOUT);
  EXPECT_TRUE(HasKind(outer, kind::kSystem));
}

TEST(ErrorTest, ErrorfKeepsTextOnly) {
  Error inner = SystemError(EPIPE, "write");
  Error flat = Errorf("connection serve: {}", inner);
  EXPECT_EQ(flat.message(), "connection serve: write: Broken pipe");
  EXPECT_EQ(flat.cause(), nullptr);
  EXPECT_EQ(ErrnoOf(flat), 0);
}

TEST(ResultTest, ValueAndError) {
  Result<int> ok = Half(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd value 3");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
  Status f = Fail(Error("boom"));
  EXPECT_EQ(f.error().message(), "boom");
}

}  // namespace
}  // namespace qv
