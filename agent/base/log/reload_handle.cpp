/*
 * Each call first locks the weak pointer, and returns an error, an empty list or nothing when the
 * filter has been released.
 */
#include "base/log/reload_handle.hpp"

#include "base/log/filter.hpp"

namespace base::log {

base::Result<void> LogReloadHandle::set_default_level(Level level) const {
  // Keeps the filter alive until the return, even if the logging is removed meanwhile.
  const auto filter = filter_.lock();
  if (!filter) return base::fail("subscriber no longer exists");
  filter->set_default_level(level);
  return {};
}

std::vector<std::pair<std::string, Level>> LogReloadHandle::named_directives() const {
  const auto filter = filter_.lock();
  if (!filter) return {};
  return filter->named_directives();
}

std::optional<Level> LogReloadHandle::default_level() const {
  const auto filter = filter_.lock();
  if (!filter) return std::nullopt;
  return filter->default_level();
}

}  // namespace base::log
