/*
 * Checks how LogFilter picks a directive for a target and how its list changes, then how
 * LogReloadHandle reaches a filter that may be gone. The filter tests compare thresholds, pass
 * decisions and the exact order of directives. The handle test destroys the filter midway and
 * expects errors and empty answers from then on.
 */
#include "base/log/filter.hpp"

#include <gtest/gtest.h>

#include "base/log/reload_handle.hpp"

namespace base::log {
namespace {

TEST(LogFilterTest, LongestPrefixDecides) {
  // The longer "a::b::c" stands before "a::b" and the default comes first, so neither "first
  // match" nor "last match" would give the expected levels.
  const LogFilter filter({{std::nullopt, Level::Info},
                          {"a::b::c", Level::Trace},
                          {"a::b", Level::Warn},
                          {"z", Level::Error}});
  const struct {
    std::string_view target;
    std::optional<Level> threshold;
  } cases[] = {
      {"a::b::c", Level::Trace},     {"a::b::c::d", Level::Trace},
      {"a::b::cd", Level::Trace},    // a plain prefix, not a module boundary
      {"a::b", Level::Warn},         {"a::bz", Level::Warn},
      {"a::", Level::Info},          {"a", Level::Info},
      {"", Level::Info},             {"zz", Level::Error},
      {"manager::x", Level::Info},
  };
  // "a::" and "a" are shorter than any directive beginning with them, so they fall to the default.
  for (const auto& c : cases) EXPECT_EQ(filter.threshold(c.target), c.threshold) << c.target;
}

TEST(LogFilterTest, WithoutDefaultUnmatchedTargetsAreOff) {
  const LogFilter filter({{"a", Level::Debug}});
  EXPECT_EQ(filter.threshold("b"), std::nullopt);
  EXPECT_FALSE(filter.enabled("b", Level::Error));
  // "ab" begins with "a", so the directive governs it although it is another name.
  EXPECT_TRUE(filter.enabled("ab", Level::Debug));
  EXPECT_FALSE(filter.enabled("ab", Level::Trace));
}

TEST(LogFilterTest, DefaultFilterPinsTheNamedTargets) {
  EXPECT_EQ(LogFilter::make_default()->directives(), (std::vector<Directive>{{std::nullopt, Level::Info}}));

  const auto filter = LogFilter::make_default({{"lib::curl", Level::Info}, {"lib::dns::proto", Level::Info}});
  EXPECT_EQ(filter->default_level(), Level::Info);
  const std::vector<std::pair<std::string, Level>> named = {
      {"lib::curl", Level::Info},
      {"lib::dns::proto", Level::Info},
  };
  EXPECT_EQ(filter->named_directives(), named);

  // Opening the default to TRACE must not make the named targets more verbose: they keep INFO, so
  // their DEBUG events stay off.
  filter->set_default_level(Level::Trace);
  EXPECT_EQ(filter->default_level(), Level::Trace);
  EXPECT_EQ(filter->named_directives(), named);
  EXPECT_TRUE(filter->enabled("manager::tenancies::tenancy", Level::Trace));
  EXPECT_FALSE(filter->enabled("lib::dns::proto", Level::Debug));
  // A target that merely begins with a library directive's text is governed by it.
  EXPECT_FALSE(filter->enabled("lib::curl_multi", Level::Debug));
  EXPECT_TRUE(filter->enabled("lib::dns::proto", Level::Info));
}

TEST(LogFilterTest, SameTargetReplacesInPlace) {
  LogFilter filter({{"a", Level::Debug}, {"b", Level::Info}});
  filter.add_directive({"a", Level::Error});
  filter.add_directive({std::nullopt, Level::Warn});
  filter.add_directive({std::nullopt, Level::Trace});
  // "a" keeps its first place although it was set again later, and the second default overwrites
  // the first instead of adding an entry.
  const std::vector<Directive> expected = {
      {"a", Level::Error}, {"b", Level::Info}, {std::nullopt, Level::Trace}};
  EXPECT_EQ(filter.directives(), expected);
}

TEST(LogReloadHandleTest, WeakHandle) {
  auto filter = LogFilter::make_default({{"lib::curl", Level::Info}});
  const LogReloadHandle handle(filter);
  ASSERT_TRUE(handle.set_default_level(Level::Debug));
  EXPECT_EQ(filter->default_level(), Level::Debug);
  EXPECT_EQ(handle.default_level(), Level::Debug);
  EXPECT_EQ(handle.named_directives().size(), 1u);

  // Drops the test's shared pointer. The handle does not keep the filter alive, so its calls now
  // fail or return nothing.
  filter.reset();
  const auto gone = handle.set_default_level(Level::Info);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "subscriber no longer exists");
  EXPECT_TRUE(handle.named_directives().empty());
  EXPECT_EQ(handle.default_level(), std::nullopt);

  // A handle made without a filter answers like one whose filter is gone.
  const LogReloadHandle none;
  EXPECT_EQ(none.set_default_level(Level::Info).error().message(), "subscriber no longer exists");
  EXPECT_TRUE(none.named_directives().empty());
}

}  // namespace
}  // namespace base::log
