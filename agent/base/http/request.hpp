#pragma once
// What `HttpClient::send` sends: method, absolute URL, header fields and a
// body of bytes or a multipart form, with per-request limits.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http/file_body.hpp"
#include "base/http/headers.hpp"

namespace base::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

// A text part of a multipart/form-data body.
struct FormField {
  std::string name;
  std::string value;
};

// A file part: its bytes from memory, from a path opened when the request is
// sent, or from a file opened beforehand. Streamed parts declare their size,
// so the whole body has an exact Content-Length.
struct FilePart {
  std::string name;
  std::string file_name;
  std::variant<std::string, std::filesystem::path, FileBody> content;
  // None: the part carries no Content-Type of its own.
  std::optional<std::string> content_type;

  static FilePart from_memory(std::string name, std::string file_name, std::string bytes);
  static FilePart from_path(std::string name, std::string file_name, std::filesystem::path path);
  static FilePart from_file(std::string name, std::string file_name, FileBody file);
};

// multipart/form-data (RFC 7578) with a random boundary chosen by the client:
// the fields in order, then the files in order.
struct MultipartForm {
  std::vector<FormField> fields;
  std::vector<FilePart> files;
};

struct Request {
  Method method = Method::Get;
  // Absolute http or https URL, used as given.
  std::string url;
  // Sent after the client's default headers; a field named here replaces a
  // default of the same name.
  HeaderMap headers;
  std::variant<std::monostate, std::string, MultipartForm> body;
  // Total time for the exchange (connect, send, whole answer); none: the
  // client's default; zero: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Sends a byte body gzip-compressed, with "Content-Encoding: gzip".
  bool gzip_body = false;
  // Largest answer body accepted (after decoding); none: the client's.
  std::optional<std::size_t> max_body_size;
  // Takes the answer's body piece by piece as it arrives, in place of
  // `Response::body` (which then stays empty), so that a large download
  // never sits in memory whole; the size limit still applies. Runs on the
  // client's strand: it must not wait. False stops the exchange with an
  // error of kind Other ("error writing the answer body").
  std::function<bool(std::string_view piece)> body_sink;

  static Request get(std::string url);
  // A byte body with its Content-Type.
  static Request post(std::string url, std::string body, std::string content_type);
  static Request post_json(std::string url, std::string json);
  static Request post_form(std::string url, MultipartForm form);
};

}  // namespace base::http
