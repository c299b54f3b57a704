#pragma once
// gzip compression of request bodies. Private to base_http.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace base::http::detail {

// The gzip member (RFC 1952) of `data`, at zlib's default level.
Result<std::string, Error> gzip_compress(std::string_view data);

}  // namespace base::http::detail
