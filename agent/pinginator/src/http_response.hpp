#pragma once
// Reading an HTTP/1.1 response from bytes as they arrive: the head (status
// line and header fields) and then the body's framing, so that the body can
// be counted without being kept. Both parts take what the peer sent, so they
// refuse anything malformed or oversized with an error instead of guessing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.hpp"

namespace pinginator {

// A head larger than this is refused.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
inline constexpr std::size_t kMaxResponseHeaders = 100;

enum class BodyFraming {
  None,     // 1xx, 204 and 304 answers
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding ending in chunked
  Close,    // everything until the server closes the connection
};

struct ResponseHead {
  std::uint16_t status = 0;
  BodyFraming framing = BodyFraming::Close;
  // The body's length when framed by Content-Length.
  std::uint64_t length = 0;
  // Bytes of the input that the head took, its final empty line included.
  std::size_t size = 0;

  // 1xx other than 101: another head follows.
  bool is_informational() const { return status >= 100 && status < 200 && status != 101; }
};

// The head at the start of `input`; nothing (and no error) while it is not
// complete yet.
base::Result<std::optional<ResponseHead>> parse_response_head(std::string_view input);

// Removes the body's framing and counts what it carries.
class BodyDecoder {
 public:
  explicit BodyDecoder(const ResponseHead& head);

  struct Step {
    // Bytes of the input that belong to the body (framing included).
    std::size_t consumed = 0;
    // Bytes of content among them.
    std::uint64_t content = 0;
  };
  // Takes the next bytes of the connection. Once the body has ended, the
  // rest of the input is not consumed.
  base::Result<Step> feed(std::string_view input);
  // The connection ended: fine only where the framing lets it end there.
  base::Result<void> finish_at_end_of_stream();
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Length, Close, ChunkSize, ChunkExtension, ChunkSizeEnd, ChunkData, ChunkDataEnd, Trailer, Done };

  base::Result<void> step_chunk_byte(char c);

  State state_;
  std::uint64_t remaining_ = 0;
  std::size_t size_digits_ = 0;
  std::size_t line_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool saw_cr_ = false;
};

}  // namespace pinginator
