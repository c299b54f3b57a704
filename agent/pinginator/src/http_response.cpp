/*
 * Parses a response head from a growing buffer, then follows the body to its end, counting content
 * instead of storing it. parse_response_head keeps no state between calls, so the caller passes
 * the buffer from its beginning again until a head comes back. Header fields are gathered into a
 * Framing, which together with the status settles how the body ends. A BodyDecoder built from that
 * head is then fed the bytes after head.size in order, and finish_at_end_of_stream judges a
 * connection that closes before the body is done.
 */
#include "pinginator/src/http_response.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/codec/hex.hpp"

namespace pinginator {
namespace {

// Chunk-size lines with long extensions are refused rather than buffered.
constexpr std::size_t kMaxChunkLine = 4096;
// 15 hex digits keep a chunk size below 2^60.
constexpr std::size_t kMaxChunkSizeDigits = 15;

std::unexpected<base::Error> fail(std::string_view text) { return base::fail(std::string(text)); }

bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, blanks, tabs and bytes above 0x7f; no control bytes.
bool is_field_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // Nineteen digits at most: 9999999999999999999 is still below 2^64, so the loop cannot overflow.
  // An empty string, a sign or an inner blank gives nothing.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "HTTP/1.1 200 OK" or "HTTP/1.1 200"; gives the status.
base::Result<std::uint16_t> parse_status_line(std::string_view line) {
  // The shortest valid line, "HTTP/1.1 200", has 12 characters; testing the size first keeps the
  // fixed indexes below in range.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(line[5])) || !std::isdigit(static_cast<unsigned char>(line[7]))) {
    return fail("invalid HTTP status line");
  }
  if (line[5] != '1' || (line[7] != '0' && line[7] != '1')) return fail("unsupported HTTP version");
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0') {
    return fail("invalid HTTP status code");
  }
  if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) return fail("invalid HTTP status line");
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// What the header fields say about the body.
struct Framing {
  std::optional<std::uint64_t> content_length;
  bool has_transfer_encoding = false;
  bool chunked_last = false;
};

base::Result<void> read_field(std::string_view line, Framing& framing) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("invalid header field");
  // The name is not trimmed, so a blank before the colon fails the is_tchar test.
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }) ||
      !is_field_text(value)) {
    return fail("invalid header field");
  }
  if (iequals(name, "content-length")) {
    // "5" or a list of the same number, possibly over several fields.
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      // With no comma left, substr takes the whole rest. An empty element, as in "5,", does not
      // parse and refuses the field.
      const auto length = parse_decimal(trim(rest.substr(0, comma)));
      if (!length || (framing.content_length && *framing.content_length != *length)) {
        return fail("invalid content-length");
      }
      framing.content_length = length;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (iequals(name, "transfer-encoding")) {
    framing.has_transfer_encoding = true;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view coding = trim(rest.substr(0, comma));
      // Each non-empty coding overwrites the flag, so "gzip, Chunked" leaves it true and "chunked,
      // gzip" false.
      if (!coding.empty()) framing.chunked_last = iequals(coding, "chunked");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

base::Result<std::optional<ResponseHead>> parse_response_head(std::string_view input) {
  ResponseHead head;
  Framing framing;
  std::size_t fields = 0;
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const auto newline = input.find('\n', pos);
    if (newline == std::string_view::npos) {
      // Without this check a peer that never sends a line feed would keep the caller buffering
      // without end.
      if (input.size() > kMaxResponseHead) return fail("message head is too large");
      return std::nullopt;
    }
    std::string_view line = input.substr(pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = newline + 1;
    if (pos > kMaxResponseHead) return fail("message head is too large");
    if (first) {
      auto status = parse_status_line(line);
      if (!status) return std::unexpected(status.error());
      head.status = *status;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // A folded continuation line is obsolete and ambiguous.
    if (line.front() == ' ' || line.front() == '\t') return fail("invalid header field");
    if (++fields > kMaxResponseHeaders) return fail("too many headers");
    if (auto read = read_field(line, framing); !read) return std::unexpected(read.error());
  }
  head.size = pos;

  // The status is tested first because these answers have no body whatever their fields claim: a
  // 204 with Content-Length 99 gets None, and length stays 0.
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    head.framing = BodyFraming::None;
  } else if (framing.has_transfer_encoding) {
    // A transfer coding that does not end in chunked runs to the close.
    head.framing = framing.chunked_last ? BodyFraming::Chunked : BodyFraming::Close;
  } else if (framing.content_length) {
    head.framing = BodyFraming::Length;
    head.length = *framing.content_length;
  } else {
    head.framing = BodyFraming::Close;
  }
  return head;
}

BodyDecoder::BodyDecoder(const ResponseHead& head) {
  switch (head.framing) {
    case BodyFraming::None: state_ = State::Done; break;
    case BodyFraming::Length:
      remaining_ = head.length;
      // A zero length is done at once, so done() holds before any byte is fed and a close right
      // away is no error.
      state_ = remaining_ == 0 ? State::Done : State::Length;
      break;
    case BodyFraming::Chunked: state_ = State::ChunkSize; break;
    case BodyFraming::Close: state_ = State::Close; break;
  }
}

// Content is taken in blocks, while the framing bytes of a chunked body go one at a time through
// step_chunk_byte. All progress sits in members, so the input may be split anywhere. On an error
// the counts of this call are lost.
base::Result<BodyDecoder::Step> BodyDecoder::feed(std::string_view input) {
  Step step;
  while (step.consumed < input.size() && state_ != State::Done) {
    const std::string_view rest = input.substr(step.consumed);
    if (state_ == State::Close) {
      step.consumed += rest.size();
      step.content += rest.size();
    } else if (state_ == State::Length || state_ == State::ChunkData) {
      // The minimum is taken in 64 bits, since remaining_ may not fit a 32-bit size_t; the result
      // is at most rest.size() and casts without loss.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      step.consumed += take;
      step.content += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkDataEnd;
    } else {
      if (auto stepped = step_chunk_byte(rest.front()); !stepped) return std::unexpected(stepped.error());
      ++step.consumed;
    }
  }
  return step;
}

// Advances the chunked framing by one byte. A case that completes a chunk-size line breaks to the
// shared code at the bottom; the others return.
base::Result<void> BodyDecoder::step_chunk_byte(char c) {
  switch (state_) {
    case State::ChunkSize: {
      if (const int digit = base::codec::hex_digit_value(c); digit >= 0) {
        if (++size_digits_ > kMaxChunkSizeDigits) return fail("invalid chunk size");
        // remaining_ is 0 at the start of a size line, since the previous chunk counted it down.
        // "1A" gives 1, then 1 * 16 + 10 = 26.
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        return {};
      }
      // A size line must begin with a hex digit; an empty line or a bare extension would otherwise
      // read as size 0 and end the body.
      if (size_digits_ == 0) return fail("invalid chunk size");
      if (c == ';' || c == ' ' || c == '\t') {
        state_ = State::ChunkExtension;
        line_bytes_ = 0;
        return {};
      }
      if (c == '\r') {
        state_ = State::ChunkSizeEnd;
        return {};
      }
      if (c != '\n') return fail("invalid chunk size");
      break;
    }
    case State::ChunkExtension:
      if (c != '\n') {
        if (++line_bytes_ > kMaxChunkLine) return fail("invalid chunk size");
        return {};
      }
      break;
    case State::ChunkSizeEnd:
      if (c != '\n') return fail("invalid chunk size");
      break;
    case State::ChunkDataEnd:
      if (c == '\r' && !saw_cr_) {
        saw_cr_ = true;
        return {};
      }
      if (c != '\n') return fail("invalid chunk end");
      saw_cr_ = false;
      size_digits_ = 0;
      state_ = State::ChunkSize;
      return {};
    case State::Trailer:
      // The limit covers the whole trailer, line ends included, so endless trailer fields cannot
      // hold the decoder open.
      if (++trailer_bytes_ > kMaxResponseHead) return fail("message head is too large");
      if (c == '\r') return {};
      if (c == '\n') {
        // CR is not counted in line_bytes_, so 0 means an empty line, which ends the body. Without
        // trailer fields that is the line right after the zero chunk size.
        if (line_bytes_ == 0) state_ = State::Done;
        line_bytes_ = 0;
        return {};
      }
      ++line_bytes_;
      return {};
    default: return {};
  }
  // The end of a chunk-size line: data follows, or the trailer after the last.
  size_digits_ = 0;
  state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
  line_bytes_ = 0;
  return {};
}

base::Result<void> BodyDecoder::finish_at_end_of_stream() {
  // Only a body framed by the close may end here; a length or chunked body that is cut, even just
  // before its final empty line, is an error.
  if (state_ == State::Close) state_ = State::Done;
  if (state_ != State::Done) return fail("connection closed before message completed");
  return {};
}

}  // namespace pinginator
