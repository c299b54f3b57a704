#pragma once
// The log target of libcurl's own trace (its debug callback): voluminous, and
// it shows request lines and headers, so the agent keeps it at INFO whatever
// its own level.

#include <string_view>

namespace base::http {

inline constexpr std::string_view kCurlLogTarget = "base::http::curl";

}  // namespace base::http
