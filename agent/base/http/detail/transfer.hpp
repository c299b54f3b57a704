#pragma once
// One exchange in flight: the libcurl easy handle with everything it points
// at, and what the answer has brought so far. Private to base_http.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <boost/system/error_code.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/http/http_error.hpp"
#include "base/http/response.hpp"

namespace base::http::detail {

class UploadStream;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Where certificates are trusted from; both empty: libcurl's defaults (the
// system's store).
struct TrustStore {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

class Transfer {
 public:
  // Builds the easy handle for `request`, whose headers have been merged and
  // checked and whose body has been prepared (compressed, files opened).
  // `found_names`: libcurl's answers for the names it reaches
  // ("host:port:addresses", names.hpp); `spent`: the time their look-up
  // took of the client's limits. Fails with Setup when libcurl refuses an
  // option.
  static Result<std::shared_ptr<Transfer>, HttpError> make(const ClientOptions& options, const TrustStore& trust,
                                                          Request& request, const std::vector<std::string>& found_names,
                                                          std::chrono::milliseconds spent);

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy() const { return easy_.get(); }
  const std::string& url() const { return url_; }
  const std::vector<std::shared_ptr<UploadStream>>& uploads() const { return uploads_; }

  // After libcurl reported the end with `code`: the answer or the error.
  Result<Response, HttpError> finish(CURLcode code);

  // Engine-strand state: set once the transfer has been added to the multi
  // handle, and once it has completed (by its end or by cancellation; a
  // cancelled transfer has no outcome).
  bool added = false;
  bool finished = false;
  std::optional<Result<Response, HttpError>> outcome;
  // Resumes the awaiting coroutine; called once, on the engine's strand.
  std::move_only_function<void(boost::system::error_code)> complete;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static int on_debug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);
  static int on_connected(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  // Marks each socket libcurl opens as the agent's own (base/net).
  static int on_socket(void* self, curl_socket_t fd, curlsocktype purpose);

  HttpError error_for(CURLcode code) const;
  Result<void, HttpError> set_body(Request& request);
  Result<void, HttpError> set_form(MultipartForm& form);

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::unique_ptr<curl_slist, SlistDeleter> found_names_;
  std::unique_ptr<curl_mime, MimeDeleter> mime_;
  std::vector<std::shared_ptr<UploadStream>> uploads_;
  std::string url_;
  std::string request_body_;
  std::size_t max_body_ = 0;
  bool too_large_ = false;
  // A connection (with its TLS handshake) was established or reused.
  bool established_ = false;
  std::function<bool(std::string_view)> body_sink_;
  std::size_t sunk_ = 0;
  bool sink_failed_ = false;
  Response response_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

}  // namespace base::http::detail
