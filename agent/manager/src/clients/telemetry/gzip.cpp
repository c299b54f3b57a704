/*
 * Compresses a text into a gzip stream held in memory. gzip_encode puts the fixed header first,
 * lets zlib write a raw deflate stream behind it in a single call, and appends the checksum and
 * length itself.
 */
#include "manager/src/clients/telemetry/gzip.hpp"

#include <zlib.h>

#include <limits>
#include <memory>

namespace manager::clients::telemetry {
namespace {

constexpr int kLevel = 6;
// Negative: a raw deflate stream; the header and trailer are written here,
// so that zlib's own choice of operating-system byte does not leak in.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

// Lowest byte first, whatever the machine's byte order: 0x01020304 is written as 04 03 02 01.
void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct DeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};

}  // namespace

base::Result<std::string> gzip_encode(std::string_view data) {
  // zlib counts input in uInt; a longer input would be cut by the casts below.
  if (data.size() > std::numeric_limits<uInt>::max()) return base::fail("input too large to compress");
  z_stream stream{};
  if (const int rc = deflateInit2(&stream, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return base::fail("deflate could not start", base::Error(zError(rc)));
  }
  // Created only after a successful start, so every later return frees zlib's state.
  const std::unique_ptr<z_stream, DeflateEnd> guard(&stream);

  std::string out(kGzipHeader.begin(), kGzipHeader.end());
  const std::size_t header_size = out.size();
  // deflateBound needs the initialised stream, and gives enough room for one Z_FINISH call to
  // complete.
  out.resize(header_size + deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header_size);
  stream.avail_out = static_cast<uInt>(out.size() - header_size);
  if (const int rc = deflate(&stream, Z_FINISH); rc != Z_STREAM_END) {
    return base::fail("deflate failed", base::Error(rc == Z_BUF_ERROR ? "output buffer too small" : zError(rc)));
  }
  // Cuts the unused part of the bound, so that the trailer follows the data directly.
  out.resize(header_size + stream.total_out);

  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                         static_cast<uInt>(data.size()));
  append_le32(out, static_cast<std::uint32_t>(crc));
  append_le32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
  return out;
}

}  // namespace manager::clients::telemetry
