// An HTTP/1.1 response as a probed server may send it: the head, then the
// body through its framing, fed in pieces whose size the first byte picks.
// The reader must never read past its input, count more content than it
// took, or take more than it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pinginator/src/http_response.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto head = pinginator::parse_response_head(input);
  if (!head || !*head) return 0;
  check((*head)->size <= input.size());
  check((*head)->status >= 100 && (*head)->status <= 999);

  pinginator::BodyDecoder body(**head);
  std::string_view rest = input.substr((*head)->size);
  while (!rest.empty() && !body.done()) {
    const std::string_view chunk = rest.substr(0, piece);
    auto step = body.feed(chunk);
    if (!step) return 0;
    check(step->consumed <= chunk.size());
    check(step->content <= step->consumed);
    // A decoder that takes nothing from a piece must have finished.
    check(step->consumed > 0 || body.done());
    rest.remove_prefix(step->consumed);
  }
  (void)body.finish_at_end_of_stream();
  return 0;
}
