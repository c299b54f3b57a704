// Decodes arbitrary bytes as a tray-pipe payload. A payload that decodes must
// encode again to bytes that decode to the same message, with the size pass
// agreeing with the bytes written; both log forms must print it, the
// redacted one on a single line.
#include "ipc/message.hpp"
#include "ipc/test_support/full_text.hpp"

#include "base/codec/diagnostic.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ipc::kMaxPayloadSize) return 0;
  auto decoded = ipc::deserialize_message_wrapper(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const auto bytes = ipc::encode_message_wrapper(*decoded);
  if (bytes.size() != ipc::message_wrapper_size(*decoded)) std::abort();
  auto again = ipc::deserialize_message_wrapper(bytes);
  if (!again || !(*again == *decoded)) std::abort();

  const std::string redacted = base::codec::diagnostic(*decoded);
  if (redacted.find('\n') != std::string::npos || redacted.find('\r') != std::string::npos) std::abort();
  std::string full;
  ipc::testing::fmt_ipc_message_wrapper(full, *decoded);
  if (full.empty()) std::abort();
  return 0;
}
