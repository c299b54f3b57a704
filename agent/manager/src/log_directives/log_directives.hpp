#pragma once
// The targets that keep a level of their own whatever the agent's level (the
// one the configuration or the server sets): libraries whose DEBUG output is
// voluminous and can carry request contents stay at INFO.

#include <vector>

#include "base/log/filter.hpp"

namespace manager {

std::vector<base::log::Directive> library_log_directives();

}  // namespace manager
