#pragma once
// What the client makes of an HTTP answer before it reads the record in it:
// the mapping of error statuses to `ApiError` (log target
// manager::clients::marrowgate::error), the rule that only a 2xx answer is a
// success, and the status text of the log lines.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/http/response.hpp"
#include "base/json/json.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"

namespace manager::clients::marrowgate {

// How URLs appear in the errors and log lines of an answer.
enum class UrlInLogs {
  AsIs,
  // Without the query: a presigned address carries its signature there.
  WithoutQuery,
};

// The answer unchanged when its status is not 400 to 599. Otherwise: 401
// Unauthorized, 403 Forbidden, a {"detail": text} body DetailError, a 400
// with a posture-failure body DpcPolicy, anything else Transport carrying the
// status error.
base::Result<base::http::Response, ApiError> error_from_response(base::http::Response response,
                                                                 UrlInLogs urls = UrlInLogs::AsIs);

// `error_from_response`, and then any other status but 2xx (an interim or
// redirect answer) as Transport carrying the status error: only a 2xx answer
// is read as a success record.
base::Result<base::http::Response, ApiError> require_success(base::http::Response response,
                                                             UrlInLogs urls = UrlInLogs::AsIs);

bool is_success_status(int status);

// "200 OK", "599 <unknown status code>".
std::string status_text(int status);

// The reading of a body as a log line shows it: Ok and the body as
// `loggable_body` gives it, quoted and escaped, in parentheses.
std::string body_outcome(const base::http::Response& response);

// `url` without its query and fragment.
std::string without_query(std::string_view url);

// `error` with its URL cut by `without_query`.
base::http::HttpError without_query(const base::http::HttpError& error);

// The record in a success answer's text; a text that is not the record is a
// Deserialization error.
template <class T>
base::Result<T, ApiError> read_or_deserialization(std::string_view text) {
  auto record = base::json::from_text<T>(text);
  if (!record) return std::unexpected(ApiError::deserialization(std::move(record.error())));
  return std::move(*record);
}

}  // namespace manager::clients::marrowgate
