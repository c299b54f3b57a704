// The upload of a diagnostics package to its presigned target.

#include "base/http/file_body.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/clients/marrowgate/url.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::marrowgate";

using base::async::Awaitable;

// Prefers the underlying cause of the failed open, and falls back to the HTTP layer's message when
// there is none.
ApiError io_error(const base::http::HttpError& error) {
  return ApiError::other(error.cause() != nullptr ? *error.cause() : base::Error(error.message()));
}

}  // namespace

Awaitable<ApiResult<void>> ApiClient::upload_diagnostic_file(std::filesystem::path package) const {
  // Opened first: a missing package asks the service for nothing.
  std::filesystem::path to_open = package;
  // Opens a copy of the path, since `package` is still needed for the log line below.
  auto file = co_await base::http::FileBody::open(std::move(to_open));
  if (!file) co_return std::unexpected(io_error(file.error()));

  auto target = co_await get_debug_report_url();
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The address carries its signature in the query: never logged.
  const std::string shown_url = without_query(target->url);
  // Checked before any part of the package is sent; the error carries the shortened address, as
  // errors may be logged.
  if (!is_https_url(target->url)) {
    co_return std::unexpected(ApiError::transport(base::http::HttpError(
        base::http::HttpError::Kind::InvalidUrl, shown_url, base::Error("the upload address is not https"))));
  }
  MG_DEBUG("Uploading '{}' to '{}'", package.string(), shown_url);

  base::http::MultipartForm form;
  // The target's form fields are sent along with the file, under the names the service gave.
  for (auto& [name, value] : target->fields) form.fields.push_back({name, value});
  form.files.push_back(base::http::FilePart::from_file("file", "anything.txt", std::move(*file)));
  // Moves the address out of `target`, so `shown_url` has to be taken before this.
  base::http::Request request = base::http::Request::post_form(std::move(target->url), std::move(form));
  auto sent = co_await send(std::move(request));
  if (!sent) {
    const base::http::HttpError* error = sent.error().http_error();
    // An HTTP error can name the full address, so it is rebuilt without the query; an error of
    // another kind passes unchanged.
    co_return std::unexpected(error != nullptr ? ApiError::transport(without_query(*error)) : std::move(sent.error()));
  }
  // Logged before the status is judged, so the body of a refused upload is recorded too.
  MG_DEBUG("Send diagnostic response: {}", loggable_body(*sent));
  // The storage service's own error statuses, not the management service's.
  if (!is_success_status(sent->status)) {
    // Uses the address the answer came from, which can differ from the one requested, and cuts its
    // query as well.
    co_return std::unexpected(
        ApiError::transport(base::http::HttpError::status_error(sent->status, without_query(sent->effective_url))));
  }
  co_return ApiResult<void>{};
}

}  // namespace manager::clients::marrowgate
