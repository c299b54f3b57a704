// Reads arbitrary bytes as one frame of the server channel and as the answer
// to the connect call. A frame that reads must write to a text that reads
// back to the same message and writes to the same text again; a refused
// frame must carry a message and its position. A connect answer reads as one
// shape, which written and read again is the same shape, or is refused with
// a message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "manager/src/data_model/mg_message.hpp"
#include "manager/src/data_model/peer_connect.hpp"

namespace {

namespace dm = manager::data_model;

void check_frame(std::string_view text) {
  auto message = dm::deserialize_mg_message(text);
  if (!message) {
    if (message.error().message().empty() || !message.error().position()) std::abort();
    return;
  }
  if (std::holds_alternative<dm::mg_payload::MetaConnect>(message->payload)) std::abort();
  auto written = dm::serialize_mg_message(*message);
  if (!written) std::abort();
  auto again = dm::deserialize_mg_message(*written);
  if (!again || !(*again == *message)) std::abort();
  auto rewritten = dm::serialize_mg_message(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

void check_connect_answer(std::string_view text) {
  auto answer = dm::deserialize_peer_post_response(text);
  if (!answer) {
    if (answer.error().message().empty()) std::abort();
    return;
  }
  const std::string written = std::visit([](const auto& shape) { return base::json::to_text(shape); }, *answer);
  auto again = dm::deserialize_peer_post_response(written);
  if (!again || !(*again == *answer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_frame(text);
  check_connect_answer(text);
  return 0;
}
