/*
 * Keeps the list of directives and answers for a target with the level of its longest matching
 * prefix. Every change goes through add_directive, which holds the mutex exclusively while it
 * edits the list and then invalidates the decisions cached at call sites. The queries take the
 * mutex shared, so they do not block one another.
 */
#include "base/log/filter.hpp"

#include <algorithm>
#include <mutex>

#include "base/log/call_site.hpp"

namespace base::log {

LogFilter::LogFilter(std::vector<Directive> directives) {
  for (auto& d : directives) add_directive(std::move(d));
}

std::shared_ptr<LogFilter> LogFilter::make_default(std::vector<Directive> named) {
  auto filter = std::make_shared<LogFilter>();
  filter->add_directive({std::nullopt, Level::Info});
  // Added after the default, so an entry without a target would replace INFO.
  for (auto& directive : named) filter->add_directive(std::move(directive));
  return filter;
}

void LogFilter::add_directive(Directive directive) {
  {
    std::unique_lock lock(mutex_);
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != directives_.end()) {
      same->level = directive.level;
    } else {
      directives_.push_back(std::move(directive));
    }
  }
  // Comes after the change, so that a call site deciding anew finds the new list.
  detail::invalidate_call_sites();
}

// The caller must hold the mutex.
std::optional<Level> LogFilter::threshold_locked(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target && !target.starts_with(*d.target)) continue;
    // The default wins only while nothing else matches. For "a::b::cd", "a::b::c" (7 characters)
    // beats "a::b" (4) in whichever order they stand.
    if (best == nullptr || (d.target && (!best->target || d.target->size() > best->target->size()))) {
      best = &d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->level;
}

std::optional<Level> LogFilter::threshold(std::string_view target) const {
  std::shared_lock lock(mutex_);
  return threshold_locked(target);
}

bool LogFilter::enabled(std::string_view target, Level level) const {
  const auto min = threshold(target);
  // Levels ascend in severity, so Warn passes a threshold of Info and Debug does not.
  return min && level >= *min;
}

void LogFilter::set_default_level(Level level) { add_directive({std::nullopt, level}); }

std::optional<Level> LogFilter::default_level() const {
  std::shared_lock lock(mutex_);
  for (const auto& d : directives_) {
    if (!d.target) return d.level;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Level>> LogFilter::named_directives() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, Level>> named;
  for (const auto& d : directives_) {
    if (d.target) named.emplace_back(*d.target, d.level);
  }
  return named;
}

std::vector<Directive> LogFilter::directives() const {
  std::shared_lock lock(mutex_);
  return directives_;
}

}  // namespace base::log
