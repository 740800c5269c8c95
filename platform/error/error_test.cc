/*
 * Checks that facts about an error survive wrapping but not formatting into text, and that a
 * Result gives up only the side it holds. Run-time tests cover messages, cause chains, thrown
 * misuse and move-only values. Compile-time assertions cover which conversions exist, so breaking
 * one of those stops the build instead of failing a test.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/result.h"

namespace qv {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

TEST(ErrorTest, WrapKeepsCauseAndItsFacts) {
  Error inner = SystemError(ETIMEDOUT, "read unix /x");
  // Two wraps put the system error two links down, so the checks below pass only if the walks go
  // past the first cause.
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
  // The errno went into the text as words only, and with no cause to follow the walk finds 0.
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

// Misuse is a loud programming fault that names the error, never a read of the wrong member.
TEST(ResultTest, WrongSideAccessThrowsNamingTheError) {
  Result<std::string> bad = Fail(Error("no such key"));
  try {
    (void)bad.value();
    // Reached only when value() did not throw; without it the test would then pass unnoticed.
    ADD_FAILURE() << "value() of an error returned";
  } catch (const BadResultAccess& e) {
    EXPECT_STREQ(e.what(), "value of a failed Result: no such key");
  }
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)bad->size(), BadResultAccess);
  // value_or is the one access here that accepts a failed Result without throwing.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");

  Status failed = Fail(Error("boom"));
  EXPECT_THROW(failed.value(), BadResultAccess);
  EXPECT_THROW((void)Ok().error(), BadResultAccess);
  EXPECT_THROW((void)Result<int>(7).error(), BadResultAccess);
}

// A Result never becomes the value of another: Result<bool> from a Status would read an error
// as false. Conversions T itself makes only explicitly stay explicit.
static_assert(!std::is_constructible_v<Result<bool>, Status>);
static_assert(!std::is_constructible_v<Result<bool>, Result<int>>);
static_assert(std::is_constructible_v<Result<std::string>, std::string_view>);
// Paired with the line above: std::string takes a string_view only explicitly, while const char*
// converts implicitly.
static_assert(!std::is_convertible_v<std::string_view, Result<std::string>>);
static_assert(std::is_convertible_v<const char*, Result<std::string>>);

TEST(ResultTest, MoveOnlyValuesMoveOut) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  // The move makes the dereference yield an rvalue; a unique_ptr cannot be copied out of an
  // lvalue.
  std::unique_ptr<int> taken = *std::move(r);
  EXPECT_EQ(*taken, 5);
  Result<std::unique_ptr<int>> none = Fail(Error("gone"));
  EXPECT_EQ(std::move(none).value_or(nullptr), nullptr);
}

}  // namespace
}  // namespace qv
