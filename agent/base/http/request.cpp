/*
 * Fills in requests and file parts for the common cases; nothing is opened, checked or sent here.
 * The helpers set only what their case needs and leave timeout, size limit and sink at their
 * defaults, so a caller can still change them before sending.
 */
#include "base/http/request.hpp"

namespace base::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

FilePart FilePart::from_memory(std::string name, std::string file_name, std::string bytes) {
  return FilePart{std::move(name), std::move(file_name), std::move(bytes), std::nullopt};
}

FilePart FilePart::from_path(std::string name, std::string file_name, std::filesystem::path path) {
  // The type of the third member picks the variant's alternative: a path stays a path here, where
  // a string would be taken as the content itself.
  return FilePart{std::move(name), std::move(file_name), std::move(path), std::nullopt};
}

FilePart FilePart::from_file(std::string name, std::string file_name, FileBody file) {
  return FilePart{std::move(name), std::move(file_name), std::move(file), std::nullopt};
}

Request Request::get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.headers.set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

Request Request::post_json(std::string url, std::string json) {
  return post(std::move(url), std::move(json), "application/json");
}

Request Request::post_form(std::string url, MultipartForm form) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  // No Content-Type is set, since it has to name the boundary, which the client chooses later.
  request.body = std::move(form);
  return request;
}

}  // namespace base::http
