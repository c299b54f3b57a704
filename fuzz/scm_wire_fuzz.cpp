// Reads arbitrary bytes as the stream a client or a service sends mg-scm.
// The first byte picks how the stream is cut into reads; the rest is the
// stream. Whatever the cuts, the decoder must give the same messages, each
// of which encodes back to exactly the bytes it was read from, and after a
// malformed message nothing more. Fields that read as numbers or as a
// service status must write back to what reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/platform/linux/scm_wire.hpp"

namespace {

namespace wire = manager::platform::scm_wire;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<wire::Message> messages;
  bool malformed = false;
};

// Feeds `stream` in reads of `chunk` bytes (all at once for 0), taking every
// message as soon as it is complete.
Outcome decode(std::string_view stream, std::size_t chunk) {
  Outcome outcome;
  wire::Decoder decoder;
  std::size_t fed = 0;
  do {
    const std::size_t n = chunk == 0 ? stream.size() : std::min(chunk, stream.size() - fed);
    decoder.feed(stream.substr(fed, n));
    fed += n;
    for (;;) {
      wire::Message message;
      const auto status = decoder.next(message);
      if (status == wire::Decoder::Status::kNeedMore) break;
      if (status == wire::Decoder::Status::kMalformed) {
        outcome.malformed = true;
        return outcome;
      }
      outcome.messages.push_back(std::move(message));
    }
  } while (fed < stream.size());
  return outcome;
}

void check_fields(const wire::Message& message) {
  for (const auto& field : message) {
    if (const auto small = wire::parse_u32(field)) check(wire::parse_u32(wire::to_text(*small)) == small);
    if (const auto large = wire::parse_u64(field)) check(wire::parse_u64(wire::to_text(*large)) == large);
  }
  if (message.empty()) return;
  const std::span<const std::string> results(message.data() + 1, message.size() - 1);
  if (const auto status = wire::parse_status(results)) {
    wire::Message again;
    wire::append_status(again, *status);
    const auto back = wire::parse_status(again);
    check(back && *back == *status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(stream, 0);
  const Outcome cut = decode(stream, 1 + data[0] % 7);
  check(cut.messages == whole.messages && cut.malformed == whole.malformed);

  // Each message was read from the bytes of its encoding, in order.
  std::size_t at = 0;
  for (const auto& message : whole.messages) {
    const std::string encoded = wire::encode(message);
    check(stream.substr(at, encoded.size()) == encoded);
    at += encoded.size();
    check_fields(message);
  }
  check(at <= stream.size());
  return 0;
}
