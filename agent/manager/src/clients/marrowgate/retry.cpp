/*
 * Writes the DEBUG line retry_request emits before each wait: `retry` runs from 1 to kMaxRetries,
 * and the failure after the last retry is returned without a line.
 */
#include "manager/src/clients/marrowgate/retry.hpp"

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::clients::marrowgate::detail {

namespace {
constexpr std::string_view kLogTarget = "manager::clients::marrowgate";
}  // namespace

void log_retry(const ApiError& error, int retry) {
  const base::http::HttpError* http = error.http_error();
  MG_DEBUG("Error performing request {} {}/{}", http != nullptr ? base::codec::diagnostic(*http) : error.message(),
           retry, kMaxRetries);
}

}  // namespace manager::clients::marrowgate::detail
