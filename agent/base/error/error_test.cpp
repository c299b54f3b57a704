/*
 * Checks the two printed forms of an error chain character by character, then the conversion of
 * component errors and the `Result` shorthand.
 */
#include "base/error/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace {

TEST(Error, DiagnosticFormWithoutCause) {
  EXPECT_EQ(Error("unable to open db").diagnostic(), "unable to open db");
}

TEST(Error, DiagnosticFormWithOneCauseIndentsByFourSpaces) {
  Error e("Error initializing adapter ", Error("pipe busy"));
  EXPECT_EQ(e.diagnostic(), "Error initializing adapter \n\nCaused by:\n    pipe busy");
}

TEST(Error, DiagnosticFormNumbersSeveralCausesRightAligned) {
  std::vector<std::string> causes;
  // Eleven causes, so that the last index, 10, has two digits and shows the alignment.
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  Error inner(causes.back());
  // Wraps from the inside out: c10 is the innermost, and c0 ends up nearest to the top.
  for (int i = 9; i >= 0; --i) inner = Error(causes[i], inner);
  Error e("top", inner);
  std::string expected = "top\n\nCaused by:";
  // Two-digit indices get one space less, which keeps the colons in one column.
  for (int i = 0; i < 11; ++i) expected += (i < 10 ? "\n    " : "\n   ") + std::to_string(i) + ": c" + std::to_string(i);
  EXPECT_EQ(e.diagnostic(), expected);
}

TEST(Error, OneLineJoinsTheCausesNearestFirst) {
  EXPECT_EQ(Error("top").one_line(), "top");
  EXPECT_EQ(Error("top", Error("middle", Error("bottom"))).one_line(), "top: middle: bottom");
}

struct Inner {
  std::string message() const { return "disk full"; }
};
// Its `cause()` returns a plain pointer, which may be null.
struct Outer {
  std::unique_ptr<Inner> inner = std::make_unique<Inner>();
  std::string message() const { return "save_settings"; }
  const Inner* cause() const { return inner.get(); }
};

TEST(Error, FromComponentErrorKeepsTheChain) {
  Error e = Error::from(Outer{});
  EXPECT_EQ(e.message(), "save_settings");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"disk full"});
  Outer no_cause;
  // A null cause must give an error with no chain, not a failed read.
  no_cause.inner.reset();
  EXPECT_TRUE(Error::from(no_cause).causes().empty());
}

TEST(Error, ResultCarriesEitherSide) {
  Result<int> ok = 3;
  Result<int> bad = fail("nope");
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace base
