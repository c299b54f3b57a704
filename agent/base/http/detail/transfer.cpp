/*
 * Turns a request into a configured libcurl easy handle, gathers what the handle's callbacks
 * deliver, and converts the final result code into a response or an error. make sets the options,
 * the header lists and then the body. While the transfer runs, callbacks find their Transfer
 * through the user pointer and fill response_ or raise flags such as too_large_, sink_failed_ and
 * established_. finish reads these once libcurl reports the end. The handle holds pointers into
 * the Transfer, which must therefore stay alive and in place as long as the handle does.
 */
#include "base/http/detail/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/http/detail/upload_stream.hpp"
#include "base/http/log_target.hpp"
#include "base/log/log.hpp"
#include "base/net/socket_mark.hpp"
#include "base/secret/secret.hpp"

namespace base::http::detail {

namespace {

// Only the back loses CR and LF, so a header value such as " text/plain\r\n" becomes "text/plain".
// The result points into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool curl_trace_enabled() {
  static constinit log::CallSite site{kCurlLogTarget};
  return site.may_log(log::Level::Trace) && site.enabled(log::Level::Trace);
}

// A line of the trace with credentials left out: a header line (HTTP/1.1)
// or libcurl's own text about a stream's fields (HTTP/2: "h2h3 [name: value]").
std::string redacted(std::string_view line) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The search covers the whole line, so "authorization:" also catches "Proxy-Authorization:" and
  // "cookie:" catches "Set-Cookie:". Lower-casing keeps every offset, so the cut is made in the
  // original text: "Cookie: a=1" becomes "Cookie: redacted".
  for (const std::string_view secret : {"authorization:", "cookie:"}) {
    const std::size_t at = lower.find(secret);
    if (at != std::string::npos) return std::string(line.substr(0, at + secret.size())) + " redacted";
  }
  return std::string(line);
}

// The quoted parameters of Content-Disposition, escaped as browsers do, so
// that no name can end the quotes or the header line.
std::string disposition_quoted(std::string_view text) {
  // For example, a"b becomes a%22b. A percent sign is passed through unchanged, so the result
  // cannot be decoded back without doubt.
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Fits only the CURLINFO values ending in _TIME_T, which libcurl reports as a curl_off_t in
// microseconds. The result stays zero if libcurl has no answer.
std::chrono::microseconds info_time(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return std::chrono::microseconds(value);
}

}  // namespace

// libcurl reads request_body_ in place, without a copy of its own, so the wipe has to wait until
// the handle is gone.
Transfer::~Transfer() {
  // The easy handle goes before the lists and the form it points at.
  easy_.reset();
  // The body may carry a password, a one-time code or a token.
  wipe_string(request_body_);
}

// Consumes parts of `request`: the body sink and a byte body are moved out, so the request cannot
// be used again for a second transfer. `spent` is the time already used up, which is taken off the
// limits. On failure the half-built Transfer frees what it holds so far.
Result<std::shared_ptr<Transfer>, HttpError> Transfer::make(const ClientOptions& options, const TrustStore& trust,
                                                            Request& request, const std::vector<std::string>& found_names,
                                                            std::chrono::milliseconds spent) {
  auto transfer = std::make_shared<Transfer>();
  Transfer& t = *transfer;
  t.url_ = request.url;
  t.easy_.reset(curl_easy_init());
  if (!t.easy_) return std::unexpected(HttpError(HttpError::Kind::Setup, t.url_));
  CURL* e = t.easy_.get();
  // A limit given with the request replaces the client's, whether it is smaller or larger.
  t.max_body_ = request.max_body_size.value_or(options.max_body_size);
  t.body_sink_ = std::move(request.body_sink);

  bool ok = true;
  // Once one option fails, `ok` stays false and the later calls are skipped, so a single check
  // after a group is enough. curl_easy_setopt is variadic and converts nothing: each value must
  // already have the exact type libcurl reads, hence 1L and the casts to long.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  set(CURLOPT_URL, t.url_.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer given up while its name is still being resolved leaves the
  // resolver thread to finish on its own, instead of waiting for it on the
  // runtime's thread (up to the system resolver's own timeout).
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer_.data());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket);
  set(CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  const bool secure = options.https_only || t.url_.starts_with("https:") || t.url_.starts_with("HTTPS:");
  // With zero redirects libcurl's default of not following stays in place, and a 3xx answer is
  // returned as the response.
  if (options.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  }
  // Zero means no limit to libcurl; what the look-up took is spent, and a
  // time that has passed already leaves the least libcurl takes.
  const auto limit = [spent](std::chrono::milliseconds ms) {
    if (ms.count() == 0) return 0L;
    // A limit of 30000 ms with 1200 spent leaves 28800. A limit of 500 with 700 spent gives -200,
    // which is raised to 1, because 0 would remove the limit altogether.
    const auto left = ms - spent;
    return static_cast<long>(left.count() < 1 ? 1 : left.count());
  };
  set(CURLOPT_TIMEOUT_MS, limit(request.timeout.value_or(options.timeout)));
  set(CURLOPT_CONNECTTIMEOUT_MS, limit(options.connect_timeout));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // Both options are needed: the first keeps the transfer from taking a kept connection, the
  // second closes its own afterwards instead of keeping it for others.
  if (!options.reuse_connections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  // Lets libcurl refuse an answer early when its announced length is too large. A limit beyond the
  // signed curl_off_t cannot be expressed and is left to on_body, which checks the bytes as they
  // arrive.
  if (t.max_body_ <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body_));
  }
  // Without ALPN the TLS handshake cannot agree on HTTP/2. The other branch offers HTTP/2 over TLS
  // only, so plain http stays with HTTP/1.1.
  if (options.version == VersionPolicy::Http1Only) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  } else {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  // When only one of the two is given, the other is set to null, so that libcurl's built-in
  // default path does not add further authorities.
  if (trust.ca_file || trust.ca_dir) {
    set(CURLOPT_CAINFO, trust.ca_file ? trust.ca_file->c_str() : nullptr);
    set(CURLOPT_CAPATH, trust.ca_dir ? trust.ca_dir->c_str() : nullptr);
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // Decided once for each transfer: raising the log level later does not add tracing to one
  // already made.
  if (curl_trace_enabled()) {
    set(CURLOPT_VERBOSE, 1L);
    set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&t));
  }

  curl_slist* headers = nullptr;
  auto add_header = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so `headers`
    // must keep pointing at it or the list would leak.
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) ok = false;
    else headers = grown;
  };
  // libcurl takes "Name:" as an order to leave that header out and "Name;" as a header with an
  // empty value, so an empty value needs the semicolon.
  for (const Header& h : request.headers) {
    // The value may be a credential; libcurl's copy is wiped when freed.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    add_header(line);
    wipe_string(line);
  }
  // A server that does not answer "100 Continue" would stall a large upload.
  if (!request.headers.contains("Expect")) add_header("Expect:");
  // libcurl would label a byte body without a Content-Type as a form.
  if (std::holds_alternative<std::string>(request.body) && !request.headers.contains("Content-Type")) {
    add_header("Content-Type:");
  }
  // libcurl stores only the pointer, so the Transfer owns the list from here on, including when
  // make fails further down.
  t.headers_.reset(headers);
  set(CURLOPT_HTTPHEADER, t.headers_.get());
  curl_slist* names = nullptr;
  for (const std::string& line : found_names) {
    curl_slist* grown = curl_slist_append(names, line.c_str());
    if (grown == nullptr) ok = false;
    else names = grown;
  }
  t.found_names_.reset(names);
  if (names != nullptr) set(CURLOPT_RESOLVE, t.found_names_.get());
  // Stops before the body is moved out of the request; the check at the end covers the options set
  // for the method.
  if (!ok) return std::unexpected(HttpError(HttpError::Kind::Setup, t.url_));

  switch (request.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      break;
    // CUSTOMREQUEST replaces only the method's word; the body is still sent through the POST
    // options. libcurl copies the string, so the temporary may end with the statement.
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      set(CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
      break;
  }
  if (auto body = t.set_body(request); !body) return std::unexpected(std::move(body.error()));
  if (!ok) return std::unexpected(HttpError(HttpError::Kind::Setup, t.url_));
  return transfer;
}

Result<void, HttpError> Transfer::set_body(Request& request) {
  CURL* e = easy_.get();
  if (auto* form = std::get_if<MultipartForm>(&request.body)) return set_form(*form);
  const bool has_bytes = std::holds_alternative<std::string>(request.body);
  // Setting POSTFIELDS makes libcurl send a POST, so a GET or HEAD without bytes has to leave
  // before that.
  if (!has_bytes && (request.method == Method::Get || request.method == Method::Head)) return {};
  // Methods that carry a body send one, if empty, with its Content-Length.
  if (has_bytes) request_body_ = std::move(std::get<std::string>(request.body));
  // The explicit size lets the body contain zero bytes. libcurl keeps the pointer from data(), so
  // request_body_ must not be changed or moved while the handle exists.
  if (curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size())) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data()) != CURLE_OK) {
    return std::unexpected(HttpError(HttpError::Kind::Setup, url_));
  }
  return {};
}

Result<void, HttpError> Transfer::set_form(MultipartForm& form) {
  CURL* e = easy_.get();
  mime_.reset(curl_mime_init(e));
  if (!mime_) return std::unexpected(HttpError(HttpError::Kind::Setup, url_));
  bool ok = true;
  // libcurl copies names and values into the part, so the form need not outlive this call. After a
  // failure `ok` stays false, and the check at the end discards the whole form.
  for (const FormField& field : form.fields) {
    curl_mimepart* part = curl_mime_addpart(mime_.get());
    ok = ok && part != nullptr && curl_mime_name(part, field.name.c_str()) == CURLE_OK &&
         curl_mime_data(part, field.value.data(), field.value.size()) == CURLE_OK;
  }
  for (FilePart& file : form.files) {
    curl_mimepart* part = curl_mime_addpart(mime_.get());
    if (part == nullptr) {
      ok = false;
      continue;
    }
    // Written by hand: libcurl would otherwise add a Content-Type guessed
    // from the file name's extension.
    const std::string disposition = "Content-Disposition: form-data; name=\"" + disposition_quoted(file.name) +
                                    "\"; filename=\"" + disposition_quoted(file.file_name) + "\"";
    // Owned by the part once handed over; freed here when it is not.
    curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
    // Handles both failures alike, since freeing a null list does nothing.
    if (part_headers == nullptr || curl_mime_headers(part, part_headers, 1) != CURLE_OK) {
      curl_slist_free_all(part_headers);
      ok = false;
    }
    if (file.content_type) ok = ok && curl_mime_type(part, file.content_type->c_str()) == CURLE_OK;
    if (auto* bytes = std::get_if<std::string>(&file.content)) {
      ok = ok && curl_mime_data(part, bytes->data(), bytes->size()) == CURLE_OK;
    } else if (auto* opened = std::get_if<FileBody>(&file.content)) {
      // The part gets a raw pointer and no free callback, so uploads_ must keep the stream alive
      // for libcurl. The engine reaches the same streams through uploads() to resume a paused
      // transfer, and error_for asks them for a read failure.
      auto stream = std::make_shared<UploadStream>(*opened);
      ok = ok && curl_mime_data_cb(part, static_cast<curl_off_t>(stream->size()), &UploadStream::read,
                                   &UploadStream::seek, nullptr, stream.get()) == CURLE_OK;
      uploads_.push_back(std::move(stream));
    } else {
      // Paths are opened by the client before the transfer is made.
      return std::unexpected(HttpError(HttpError::Kind::InvalidRequest, url_, Error("file part not opened")));
    }
  }
  // Attached last, when all parts are in place.
  ok = ok && curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_.get()) == CURLE_OK;
  if (!ok) return std::unexpected(HttpError(HttpError::Kind::Setup, url_));
  return {};
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  const std::size_t received = t.body_sink_ ? t.sunk_ : t.response_.body.size();
  // Accepted data never exceeds the limit, so the subtraction cannot wrap, while adding n to
  // `received` might. With a limit of 100 and 90 received, 10 more bytes pass and 11 are refused.
  if (n > t.max_body_ - received) {
    t.too_large_ = true;
    // Returning a count other than n makes libcurl end the transfer with CURLE_WRITE_ERROR; the
    // flag tells error_for which refusal it was.
    return 0;
  }
  if (t.body_sink_) {
    if (!t.body_sink_(std::string_view(data, n))) {
      t.sink_failed_ = true;
      return 0;
    }
    // With a sink the response's body stays empty, so the bytes need a counter of their own for
    // the size limit.
    t.sunk_ += n;
    return n;
  }
  t.response_.body.append(data, n);
  return n;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim answer) starts afresh.
    t.response_.headers = HeaderMap();
    return n;
  }
  // A continuation of a folded header is skipped, so that header keeps the value of its first
  // line. Every path returns n, because any other count would abort the transfer.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return n;
  const std::size_t colon = line.find(':');
  // Also passes over the blank line that ends the headers.
  if (colon == std::string_view::npos || colon == 0) return n;
  t.response_.headers.append(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

int Transfer::on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // libcurl's data has no terminating zero, so the length must come from `size`.
  const std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      log::log_message(log::Level::Trace, kCurlLogTarget, redacted(trim(text)));
      break;
    case CURLINFO_HEADER_OUT: {
      // The request's head arrives as one block and is split here because redacted drops
      // everything after its first match: given the whole block, it would lose the lines that
      // follow a credential.
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        if (!line.empty()) log::log_message(log::Level::Trace, kCurlLogTarget, "> " + redacted(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      break;
    }
    case CURLINFO_HEADER_IN: {
      const std::string_view line = trim(text);
      if (!line.empty()) log::log_message(log::Level::Trace, kCurlLogTarget, "< " + redacted(line));
      break;
    }
    default:
      // Bodies and TLS records never reach the log.
      break;
  }
  return 0;
}

// libcurl calls this after creating a socket and before connecting it, so the mark is in place for
// the connection's first packet.
int Transfer::on_socket(void* /*self*/, curl_socket_t fd, curlsocktype /*purpose*/) {
  // A socket the mark cannot be given still goes, as any program's would.
  (void)net::mark_own_socket(fd);
  return CURL_SOCKOPT_OK;
}

// Called when a connection, new or reused, is ready and the request is about to be sent. The flag
// is never lowered: after a redirect, a failure on the way to the next server still counts as
// established.
int Transfer::on_connected(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->established_ = true;
  return CURL_PREREQFUNC_OK;
}

// Call it once, while the easy handle still exists: the response is moved out at the end. An HTTP
// status such as 404 is a successful outcome here; only libcurl's own failures become errors.
Result<Response, HttpError> Transfer::finish(CURLcode code) {
  if (code != CURLE_OK) return std::unexpected(error_for(code));
  CURL* e = easy_.get();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the easy handle, so it is copied into the response.
  response_.effective_url = effective != nullptr ? effective : url_;
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  response_.version = version == CURL_HTTP_VERSION_1_0   ? HttpVersion::Http10
                      : version == CURL_HTTP_VERSION_1_1 ? HttpVersion::Http11
                      : version == CURL_HTTP_VERSION_2_0 ? HttpVersion::Http2
                                                         : HttpVersion::Other;
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  // Counts new connections over the whole transfer: after a redirect, one fresh connection on the
  // way is enough to make this false.
  response_.reused_connection = connects == 0;
  // libcurl measures these from the start of the transfer, not from the previous step: a
  // name_lookup of 5 ms and a connect of 20 ms mean that connecting took 15 ms.
  response_.timings.name_lookup = info_time(e, CURLINFO_NAMELOOKUP_TIME_T);
  response_.timings.connect = info_time(e, CURLINFO_CONNECT_TIME_T);
  response_.timings.tls = info_time(e, CURLINFO_APPCONNECT_TIME_T);
  response_.timings.first_byte = info_time(e, CURLINFO_STARTTRANSFER_TIME_T);
  response_.timings.total = info_time(e, CURLINFO_TOTAL_TIME_T);
  return std::move(response_);
}

HttpError Transfer::error_for(CURLcode code) const {
  using Kind = HttpError::Kind;
  // libcurl does not fill the error buffer for every failure, so the general text for the code
  // takes its place when it is empty.
  const std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(code);
  Error cause(detail + " (curl error " + std::to_string(static_cast<int>(code)) + ")");
  // A time limit or a broken exchange before the connection (through any
  // proxy, with its TLS handshake) was up: the server was never reached.
  const auto marked = [this](HttpError error) {
    return established_ ? std::move(error) : std::move(error).before_connection();
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return marked(HttpError(Kind::Timeout, url_, std::move(cause)));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError(Kind::Connect, url_, std::move(cause));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError(Kind::Tls, url_, std::move(cause));
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // A write error only says that on_body refused data, so the flags tell the reasons apart.
      // FILESIZE_EXCEEDED comes from libcurl's own check of the length, where on_body may not have
      // run and too_large_ may be unset.
      if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
        return HttpError(Kind::TooLarge, url_,
                         Error("more than " + std::to_string(max_body_) + " bytes", std::move(cause)));
      }
      if (sink_failed_) return HttpError(Kind::Other, url_, Error("error writing the answer body"));
      return HttpError(Kind::Other, url_, std::move(cause));
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      // The first stream that recorded a failure supplies the cause, which says more than
      // libcurl's general read error. If none did, the error falls back to Other.
      for (const auto& upload : uploads_) {
        if (upload->failure()) return HttpError(Kind::BodyRead, url_, upload->failure());
      }
      return HttpError(Kind::Other, url_, std::move(cause));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:
      return marked(HttpError(Kind::Connection, url_, std::move(cause)));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_RANGE_ERROR:
      return HttpError(Kind::Protocol, url_, std::move(cause));
    case CURLE_URL_MALFORMAT:
      return HttpError(Kind::InvalidUrl, url_, std::move(cause));
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError(Kind::Decode, url_, std::move(cause));
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError(Kind::Redirect, url_, std::move(cause));
    // Codes not listed above keep their number in the cause's text.
    default:
      return HttpError(Kind::Other, url_, std::move(cause));
  }
}

}  // namespace base::http::detail
