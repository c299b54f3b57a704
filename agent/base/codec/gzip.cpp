/*
 * Compresses and expands gzip data in memory with zlib. `gzip` writes a fixed header, a raw
 * deflate stream made in one call, and then the checksum and length by hand. `gunzip` leaves the
 * framing to zlib and expands in chunks, up to the caller's size limit. Failures come back as a
 * `GzipError`, and once a stream is set up a guard ends it on every way out.
 */
#include "base/codec/gzip.hpp"

#include <zlib.h>

#include <memory>

#include <fmt/format.h>

namespace base::codec {
namespace {

constexpr int kLevel = 6;
// Negative: a raw deflate stream; the header and trailer are written here,
// so that zlib's own choice of operating-system byte does not leak in.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// 16 + 15: gzip framing only (a zlib stream is refused), the largest window.
constexpr int kGzipWindowBits = 16 + 15;
constexpr std::size_t kInflateChunk = 16 * 1024;

// The guards own only zlib's inner state: the `z_stream` is a local variable, so it is ended and
// not deleted.
struct DeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};
struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// `limit` means something only for `OverLimit`, which `gunzip` builds itself.
std::unexpected<GzipError> fail(GzipError::Kind kind, std::optional<Error> detail = std::nullopt) {
  return std::unexpected(GzipError{.kind = kind, .limit = 0, .detail = std::move(detail)});
}

// zlib does not set `msg` for every failure; the general text for the code then stands in.
Error zlib_word(const z_stream& stream, int rc) { return Error(stream.msg != nullptr ? stream.msg : zError(rc)); }

}  // namespace

std::string GzipError::message() const {
  switch (kind) {
    case Kind::TooLarge: return "input too large to compress";
    case Kind::Zlib: return "zlib failed";
    case Kind::NotGzip: return "not a complete gzip stream";
    case Kind::OverLimit: return fmt::format("decoded data over {} bytes", limit);
  }
  return "gzip failed";
}

Result<std::string, GzipError> gzip(std::string_view data) {
  z_stream stream{};
  if (const int rc = deflateInit2(&stream, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return fail(GzipError::Kind::Zlib, Error(zError(rc)));
  }
  const std::unique_ptr<z_stream, DeflateEnd> guard(&stream);

  // One deflate call into a buffer of the bound: both sizes must fit zlib's
  // 32-bit counters.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
  // `uLong` has 32 bits on Windows, where a larger size is cut before the bound is computed; the
  // size therefore needs its own test beside the bound.
  if (data.size() > std::numeric_limits<uInt>::max() || bound > std::numeric_limits<uInt>::max()) {
    return fail(GzipError::Kind::TooLarge);
  }
  std::string out(kGzipHeader.begin(), kGzipHeader.end());
  const std::size_t header_size = out.size();
  out.resize(header_size + bound);
  // zlib declares its input pointer without const, but only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header_size);
  stream.avail_out = static_cast<uInt>(bound);
  // `Z_OK` is a failure here as well: it would mean that the stream is not finished.
  if (const int rc = deflate(&stream, Z_FINISH); rc != Z_STREAM_END) {
    return fail(GzipError::Kind::Zlib, rc == Z_BUF_ERROR ? Error("output buffer too small") : zlib_word(stream, rc));
  }
  // `total_out` leaves out the header, because output began after it.
  out.resize(header_size + stream.total_out);

  // The checksum covers the data before compression; the inner call only gives the starting value.
  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                         static_cast<uInt>(data.size()));
  append_le32(out, static_cast<std::uint32_t>(crc));
  // The gzip trailer holds the checksum first, then the length modulo 2^32.
  append_le32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
  return out;
}

Result<std::string, GzipError> gunzip(std::string_view data, std::size_t max_size) {
  if (data.size() > std::numeric_limits<uInt>::max()) return fail(GzipError::Kind::TooLarge);
  z_stream stream{};
  if (const int rc = inflateInit2(&stream, kGzipWindowBits); rc != Z_OK) {
    return fail(GzipError::Kind::Zlib, Error(zError(rc)));
  }
  const std::unique_ptr<z_stream, InflateEnd> guard(&stream);

  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[kInflateChunk];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // Tested before appending, so `out` never exceeds `max_size` and the subtraction cannot wrap.
    // With a limit of 100 and 90 bytes held, 10 more pass and 11 fail.
    if (produced > max_size - out.size()) {
      return std::unexpected(GzipError{.kind = GzipError::Kind::OverLimit, .limit = max_size, .detail = std::nullopt});
    }
    out.append(buffer, produced);
  }
  switch (rc) {
    case Z_STREAM_END:
      // The stream must fill the whole input, so a second gzip member after the first is refused
      // too.
      if (stream.avail_in != 0) return fail(GzipError::Kind::NotGzip, Error("bytes after the end of the stream"));
      return out;
    case Z_BUF_ERROR:  // no progress possible: the input ran out first
      return fail(GzipError::Kind::NotGzip, Error("the stream is cut short"));
    case Z_DATA_ERROR:
      return fail(GzipError::Kind::NotGzip, zlib_word(stream, rc));
    default:
      return fail(GzipError::Kind::Zlib, zlib_word(stream, rc));
  }
}

}  // namespace base::codec
