/*
 * Checks that errors nest: Errorf joins the texts and keeps the wrapped error as the cause,
 * questions about errno look through the causes, and the macros carry values and errors between
 * functions.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/errors/error.h"

namespace errors {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return std::unexpected(Error("bad input"));
  return 7;
}

Result<int> Twice(bool ok) {
  // The macro declares v from the value, or returns Parse's error from Twice before the
  // multiplication.
  QM_ASSIGN_OR_RETURN(const int v, Parse(ok));
  return v * 2;
}

Status Check(bool ok) {
  // Parse yields an int; it is dropped here and only a failure leaves early.
  QM_RETURN_IF_ERROR(Parse(ok));
  return Ok();
}

TEST(ErrorTest, WrappingBuildsTheTextAndKeepsTheCause) {
  const Error opened = Errorf("open {}: {}", "/proc/1/stat", Errno(ENOENT));
  const Error outer = Errorf("reading process: {}", opened);
  EXPECT_EQ(outer.message(),
            "reading process: open /proc/1/stat: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), opened.message());
  EXPECT_TRUE(outer.IsNotExist());
  EXPECT_TRUE(outer.Is(ENOENT));
  EXPECT_FALSE(outer.Is(ESRCH));
  // ENOENT sits two causes down, so Is finds it while the outer error's own errno is 0.
  EXPECT_EQ(outer.os_errno(), 0);
}

TEST(ErrorTest, ErrnoTextReadsLikeTheSystemsInLowerCase) {
  EXPECT_EQ(Errno(ESRCH).message(), "no such process");
  EXPECT_EQ(Errno(EADDRINUSE).message(), "address already in use");
  EXPECT_EQ(Errno(ESRCH).os_errno(), ESRCH);
}

TEST(ErrorTest, PlainFormatHasNoCause) {
  const Error e = Errorf("limit {} too small", 3);
  EXPECT_EQ(e.message(), "limit 3 too small");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(e.IsNotExist());
}

TEST(ErrorTest, MacrosPassValuesAndReturnErrors) {
  EXPECT_EQ(Twice(true).value(), 14);
  EXPECT_EQ(Twice(false).error().message(), "bad input");
  EXPECT_TRUE(Check(true).has_value());
  EXPECT_EQ(Check(false).error().message(), "bad input");
}

}  // namespace
}  // namespace errors
