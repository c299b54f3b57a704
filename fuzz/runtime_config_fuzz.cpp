// Reads arbitrary bytes as "agent.toml". The reader must answer every input
// with a configuration or an error that says why, and the configuration's own
// TOML text (the diagnostics package's copy) must read back to a
// configuration that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manager/src/config/runtime_config.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = manager::parse_runtime_config(text, "agent.toml");
  if (!config) {
    check(!config.error().message().empty());
    return 0;
  }
  const std::string written = manager::runtime_config_to_toml(*config);
  const auto again = manager::parse_runtime_config(written, "agent.toml");
  check(again.has_value());
  check(manager::runtime_config_to_toml(*again) == written);
  return 0;
}
