/*
 * Checks head parsing and body counting on literal HTTP bytes, without a network. The head tests
 * call parse_response_head on whole, cut and malformed heads and compare the parsed fields or the
 * exact error text. The body test runs each wire sample through decode, which drives a BodyDecoder
 * the way a connection would, at several piece sizes, so that a result depending on where the
 * input is split shows up.
 */
#include "pinginator/src/http_response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pinginator {
namespace {

TEST(ResponseHeadTest, StatusAndFraming) {
  struct Case {
    std::string head;
    std::uint16_t status;
    BodyFraming framing;
    // Stays 0 for framings other than Length; the 204 case checks that its Content-Length of 99 is
    // not copied.
    std::uint64_t length = 0;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, BodyFraming::Length, 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, BodyFraming::Length, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7, 7\r\nContent-Length: 7\r\n\r\n", 200, BodyFraming::Length, 7},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, BodyFraming::Chunked},
      // Transfer-Encoding wins over Content-Length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", 200, BodyFraming::Chunked},
      // A coding that does not end in chunked runs to the close.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 200, BodyFraming::Close},
      {"HTTP/1.0 200 OK\r\n\r\n", 200, BodyFraming::Close},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.test/\r\nContent-Length: 0\r\n\r\n", 301,
       BodyFraming::Length, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 99\r\n\r\n", 204, BodyFraming::None},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, BodyFraming::None},
      {"HTTP/1.1 100 Continue\r\n\r\n", 100, BodyFraming::None},
      // Bare line feeds, a status without reason, blanks around values.
      {"HTTP/1.1 404\nContent-Length:\t5 \n\n", 404, BodyFraming::Length, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The extra bytes act as the start of a body; size must equal the head alone, so the parser
    // may not count them.
    auto head = parse_response_head(c.head + "body bytes");
    ASSERT_TRUE(head) << head.error().message();
    ASSERT_TRUE(*head);
    EXPECT_EQ((*head)->status, c.status);
    EXPECT_EQ((*head)->framing, c.framing);
    EXPECT_EQ((*head)->length, c.length);
    EXPECT_EQ((*head)->size, c.head.size());
  }
}

TEST(ResponseHeadTest, IncompleteHeadWaitsForMore) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  // Covers every proper prefix, from the empty input to the head without its last LF; each must
  // give neither an error nor a head.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    auto parsed = parse_response_head(head.substr(0, cut));
    ASSERT_TRUE(parsed) << cut << ": " << parsed.error().message();
    EXPECT_FALSE(*parsed) << cut;
  }
  EXPECT_TRUE(parse_response_head(head).value());
  EXPECT_TRUE(parse_response_head("HTTP/1.1 100 Continue\r\n\r\n").value()->is_informational());
  EXPECT_FALSE(parse_response_head("HTTP/1.1 101 Switching\r\n\r\n").value()->is_informational());
}

TEST(ResponseHeadTest, RefusesMalformedHeads) {
  struct Case {
    std::string head;
    // Compared in full, so changing an error text in the parser also means changing it here.
    std::string_view error;
  } cases[] = {
      {"SSH-2.0-OpenSSH\r\n\r\n", "invalid HTTP status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", "invalid HTTP status code"},
      {"HTTP/1.1 200OK\r\n\r\n", "invalid HTTP status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "invalid HTTP status line"},
      {"HTTP/1.1 099 Low\r\n\r\n", "invalid HTTP status code"},
      {"HTTP/2.0 200 OK\r\n\r\n", "unsupported HTTP version"},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "invalid header field"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "invalid header field"},
      {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", "invalid header field"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n", "invalid header field"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "invalid content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid content-length"},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxResponseHead, 'x'), "message head is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    auto head = parse_response_head(c.head);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), c.error);
  }
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Running up to and including the limit adds 101 fields, and the 101st is refused.
  for (std::size_t i = 0; i <= kMaxResponseHeaders; ++i) many += "X-N: 1\r\n";
  EXPECT_EQ(parse_response_head(many + "\r\n").error().message(), "too many headers");
}

// Feeds `wire` in pieces of `piece` bytes; gives the content count, whether
// the body ended, and how much of the input it took.
struct Decoded {
  std::uint64_t content = 0;
  bool done = false;
  std::size_t consumed = 0;
  std::string error;
};
// Advancing by piece without looking at consumed works because feed takes all its input unless the
// body ends or an error occurs, and both leave the loop. On an error, consumed and content cover
// only the pieces before the failing one.
Decoded decode(BodyFraming framing, std::uint64_t length, std::string_view wire, std::size_t piece, bool eof) {
  BodyDecoder decoder(ResponseHead{.status = 200, .framing = framing, .length = length});
  Decoded out;
  for (std::size_t at = 0; at < wire.size() && !decoder.done(); at += piece) {
    auto step = decoder.feed(wire.substr(at, piece));
    if (!step) {
      out.error = step.error().message();
      return out;
    }
    out.content += step->content;
    out.consumed += step->consumed;
  }
  // The end of the stream is reported only while the body is still open, as for the Close sample,
  // which is complete only after this call.
  if (eof && !decoder.done()) {
    if (auto ended = decoder.finish_at_end_of_stream(); !ended) out.error = ended.error().message();
  }
  out.done = decoder.done();
  return out;
}

TEST(BodyDecoderTest, CountsContentWithoutFraming) {
  // Two chunks, 5 and 0x1A = 26 bytes, make the 31 content bytes expected below; the rest, the
  // trailer included, counts only as consumed.
  const std::string chunked = "5\r\nhello\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: y\r\n\r\n";
  struct Case {
    std::string_view name;
    BodyFraming framing;
    std::uint64_t length;
    std::string wire;
    bool eof;
    Decoded expected;
  } cases[] = {
      {"length", BodyFraming::Length, 5, "helloEXTRA", false, {5, true, 5, ""}},
      {"length cut", BodyFraming::Length, 100, std::string(50, 'x'), true,
       {50, false, 50, "connection closed before message completed"}},
      {"chunked", BodyFraming::Chunked, 0, chunked + "NEXT", false, {31, true, chunked.size(), ""}},
      {"chunked bare newlines", BodyFraming::Chunked, 0, "3\nabc\n0\n\n", false, {3, true, 9, ""}},
      {"chunked cut", BodyFraming::Chunked, 0, "a\r\nabc", true,
       {3, false, 6, "connection closed before message completed"}},
      {"close", BodyFraming::Close, 0, std::string(70000, 'z'), true, {70000, true, 70000, ""}},
      {"none", BodyFraming::None, 0, "ignored", false, {0, true, 0, ""}},
      {"bad size", BodyFraming::Chunked, 0, "zz\r\n", false, {0, false, 0, "invalid chunk size"}},
      {"huge size", BodyFraming::Chunked, 0, "1000000000000000\r\n", false, {0, false, 0, "invalid chunk size"}},
      {"missing chunk end", BodyFraming::Chunked, 0, "1\r\nab\r\n", false, {0, false, 0, "invalid chunk end"}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits the input at every possible place, 7 ends the first piece of the
    // chunked sample inside "hello", and size + 1 feeds the whole sample in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.wire.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const Decoded got = decode(c.framing, c.length, c.wire, piece, c.eof);
      EXPECT_EQ(got.error, c.expected.error);
      // After a malformed sample the counts depend on the piece size: "1\r\nab" gives content 1
      // when fed byte by byte, but 0 when it arrives in one piece. Samples cut by the end of the
      // stream fail only after all their bytes are counted, so those counts are compared.
      if (c.expected.error.empty() || c.eof) {
        EXPECT_EQ(got.content, c.expected.content);
        EXPECT_EQ(got.done, c.expected.done);
        EXPECT_EQ(got.consumed, c.expected.consumed);
      }
    }
  }
}

}  // namespace
}  // namespace pinginator
