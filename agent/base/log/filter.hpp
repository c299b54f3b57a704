#pragma once
// Which events pass: directives of an optional target prefix and a level,
// the longest matching prefix deciding. Read by every logging thread, changed
// only when the default level is reloaded.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/level.hpp"

namespace base::log {

struct Directive {
  // None: the default directive, matching every target.
  std::optional<std::string> target;
  Level level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class LogFilter {
 public:
  // No directive: nothing passes.
  LogFilter() = default;
  explicit LogFilter(std::vector<Directive> directives);

  // The default directive at INFO, then `named` (the program's choice of
  // targets that keep a level of their own).
  static std::shared_ptr<LogFilter> make_default(std::vector<Directive> named = {});

  // Adds a directive; one with the same target (or a second default) replaces
  // the earlier one in place.
  void add_directive(Directive directive);

  // The level of the directive with the longest target that prefixes
  // `target` (the default directive counting as shorter than any named
  // one); none when no directive matches, which means nothing passes.
  std::optional<Level> threshold(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;

  // Sets the default directive's level (adding the default when missing);
  // named directives keep theirs. Cached decisions of every call site are
  // invalidated.
  void set_default_level(Level level);

  std::optional<Level> default_level() const;
  // The named directives in the order they were added.
  std::vector<std::pair<std::string, Level>> named_directives() const;
  std::vector<Directive> directives() const;

 private:
  std::optional<Level> threshold_locked(std::string_view target) const;

  mutable std::shared_mutex mutex_;
  std::vector<Directive> directives_;
};

}  // namespace base::log
