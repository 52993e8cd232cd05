/*
 * Checks how Error keeps a fatal mark, its cause and its kind through wrapping, and what a default
 * Result or Status means.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Error, WrapKeepsCauseAndTextButNotFatalMark) {
  Error fatal = Error::fatal(Error("name refused"));
  EXPECT_TRUE(fatal.isFatal());
  EXPECT_EQ(fatal.text(), "name refused");
  EXPECT_EQ(fatal.unwrapFatal().text(), "name refused");
  EXPECT_FALSE(fatal.unwrapFatal().isFatal());

  // wrap joins the texts as "outer: inner" and does not carry the fatal mark outward, but the kept
  // cause still has it.
  Error wrapped = Error::wrap("assignment failed", fatal);
  EXPECT_EQ(wrapped.text(), "assignment failed: name refused");
  EXPECT_FALSE(wrapped.isFatal());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->isFatal());

  // A wrap that names no kind takes the kind of its cause.
  Error timeout = Error::wrap("no response from server", Error("i/o timeout", ErrorKind::Timeout));
  EXPECT_EQ(timeout.kind(), ErrorKind::Timeout);
}

// A default Result is an error with text "no result", while a default Status is success.
TEST(Result, DefaultIsAnErrorNotSuccess) {
  Result<int> unset;
  EXPECT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().text(), "no result");
  Result<int> set = 7;
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, 7);
  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = Error("boom");
  EXPECT_EQ(failed.error().text(), "boom");
}

}  // namespace
}  // namespace quorvane::base
