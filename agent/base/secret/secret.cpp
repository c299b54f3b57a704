#include "base/secret/secret.hpp"

#include <algorithm>

fmt::format_context::iterator fmt::formatter<base::Secret>::format(const base::Secret&, fmt::format_context& ctx) const {
  return std::copy(base::Secret::kRedacted.begin(), base::Secret::kRedacted.end(), ctx.out());
}
