/*
 * Pins down what Ref and Required accept, mostly by static_assert, so that a broken rule stops the
 * build, and by two run-time tests. Deps stands for a user's struct and mixes both wrappers with
 * an optional function that may stay empty. The run-time tests cover what the compiler cannot: use
 * through the wrappers, and the end of the process on an empty value.
 */
#include "base/error/required.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace base {
namespace {

struct Source {
  int value = 0;
};

// What a struct of dependencies holds: leaving either required member out
// does not compile.
struct Deps {
  Ref<Source> source;
  Required<std::function<int(int)>> twice;
  Required<std::shared_ptr<const std::string>> name;
  std::function<void()> optional = {};
};

// A template over D, so that the failed initialisation is a substitution failure and the concept
// is false; written with Deps itself it would be a compile error.
template <class D>
concept BuildsWithoutName = requires(Source& source) { D{.source = source, .twice = [](int x) { return x; }}; };
template <class D>
concept BuildsWithoutSource = requires { D{.twice = [](int x) { return x; }, .name = std::make_shared<std::string>()}; };

static_assert(!std::is_default_constructible_v<Deps>);
static_assert(!BuildsWithoutName<Deps>);
static_assert(!BuildsWithoutSource<Deps>);

// A reference is lent: never a pointer, a null or a temporary.
static_assert(!std::is_default_constructible_v<Ref<Source>>);
static_assert(!std::is_constructible_v<Ref<Source>, Source*>);
static_assert(!std::is_constructible_v<Ref<Source>, std::nullptr_t>);
static_assert(!std::is_constructible_v<Ref<const Source>, Source&&>);
static_assert(std::is_copy_assignable_v<Ref<Source>>);

// A required value is given: never `{}` or `nullptr`.
using Function = Required<std::function<void()>>;
static_assert(!std::is_default_constructible_v<Function>);
static_assert(!std::is_constructible_v<Function, std::nullptr_t>);
static_assert(!std::is_constructible_v<Required<std::shared_ptr<int>>, std::nullptr_t>);
static_assert(std::is_copy_assignable_v<Function>);
static_assert(std::is_nothrow_move_constructible_v<Required<std::shared_ptr<int>>>);

TEST(Required, UsedAsWhatItHolds) {
  Source source{.value = 4};
  Deps deps{.source = source,
            .twice = [](int x) { return 2 * x; },
            .name = std::make_shared<const std::string>("tray")};
  deps.source->value += 1;
  const Source& lent = deps.source;
  EXPECT_EQ(&lent, &source);
  EXPECT_EQ(source.value, 5);
  EXPECT_EQ(deps.twice(21), 42);
  EXPECT_EQ(*deps.name, "tray");
  EXPECT_EQ(deps.name->size(), 4u);
  const std::shared_ptr<const std::string>& shared = deps.name;
  // Still 1: the conversion hands out a reference to the pointer held, not a copy.
  EXPECT_EQ(shared.use_count(), 1);

  Source other{.value = 9};
  // Points the Ref at other and leaves source at 5; a plain reference member could not be
  // assigned.
  deps.source = other;
  EXPECT_EQ(deps.source->value, 9);
}

TEST(RequiredDeathTest, AnEmptyValueEndsTheProcess) {
  EXPECT_DEATH(Function(std::function<void()>()), "a required dependency was given empty");
  EXPECT_DEATH(Required<std::shared_ptr<int>>(std::shared_ptr<int>()), "a required dependency was given empty");
}

}  // namespace
}  // namespace base
