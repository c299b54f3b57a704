#pragma once
// Whether an event of a level would be written at the place that asks, for a
// line whose cost must be charged to a budget before it is written, and only
// when it is.

#include "base/log/call_site.hpp"

// Needs `kLogTarget` in scope, as the logging macros do.
#define MG_LOG_ENABLED(level)                                                    \
  ([]() noexcept {                                                               \
    static constinit ::base::log::CallSite mg_log_call_site_{kLogTarget};        \
    return mg_log_call_site_.may_log(level) && mg_log_call_site_.enabled(level); \
  }())
