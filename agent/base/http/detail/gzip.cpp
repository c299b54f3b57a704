/*
 * Compresses a whole body in a single zlib call, into a buffer sized beforehand, and hands back
 * either the complete gzip member or an error.
 */
#include "base/http/detail/gzip.hpp"

#include <zlib.h>

namespace base::http::detail {

Result<std::string, Error> gzip_compress(std::string_view data) {
  // The stream counts its input in a 32-bit uInt; this returns before zlib has allocated anything.
  if (data.size() > 0xffff0000u) return base::fail("body too large to compress");
  z_stream stream{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::fail("gzip compression could not start");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after deflateEnd, so the failing path frees zlib's state too.
  if (rc != Z_STREAM_END) return base::fail("gzip compression failed");
  return out;
}

}  // namespace base::http::detail
