#include "base/secret/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace base {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text) noexcept {
  // The bytes past the length may hold an earlier, longer text.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace base

fmt::format_context::iterator fmt::formatter<base::Secret>::format(const base::Secret&, fmt::format_context& ctx) const {
  return std::copy(base::Secret::kRedacted.begin(), base::Secret::kRedacted.end(), ctx.out());
}
