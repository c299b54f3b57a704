#pragma once
// Feeds a file part to libcurl without reading the disk on a runtime thread:
// chunks are read on the blocking pool one ahead of libcurl, and when libcurl
// asks before a chunk has arrived the transfer is paused and resumed once it
// is there. Private to base_http; used on the engine's strand only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/file_body.hpp"

namespace base::http::detail {

// Whether each chunk read is handed over only once libcurl has asked for it
// and been paused, as from a disk slower than the network. False in the
// agent: this is a weak default that the test-support library (testing/)
// replaces, so that tests can send every chunk through a pause and its
// resumption.
bool hold_chunks();

class UploadStream : public std::enable_shared_from_this<UploadStream> {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  explicit UploadStream(FileBody file) : file_(std::move(file)), size_(file_.size()) {}

  std::uint64_t size() const { return size_; }

  // Called when the transfer starts: chunks come back on `strand`, where
  // `resume` un-pauses the transfer.
  void attach(async::Executor strand, std::function<void()> resume);

  // Why the upload stopped, when the file could not be read as declared.
  const std::optional<Error>& failure() const { return failure_; }

  // libcurl's read and seek callbacks of the part (`self` is this stream).
  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self);
  static int seek(void* self, curl_off_t offset, int origin);

 private:
  std::size_t read_into(char* buffer, std::size_t max);
  void fetch_next();
  void on_chunk(std::uint64_t generation, Result<std::string, Error> chunk);
  void release_held();

  FileBody file_;
  std::uint64_t size_;
  std::optional<async::Executor> strand_;
  std::function<void()> resume_;

  // File offset of the next chunk to fetch.
  std::uint64_t fetch_offset_ = 0;
  std::string current_;
  std::size_t position_ = 0;
  std::optional<std::string> next_;
  // A chunk kept back until libcurl asks for it (`hold_chunks`).
  std::optional<Result<std::string, Error>> held_;
  bool fetching_ = false;
  bool paused_ = false;
  // Whether libcurl has taken bytes since the start (or the last rewind).
  bool consumed_ = false;
  // Bumped by a rewind, so that a chunk fetched before it is dropped.
  std::uint64_t generation_ = 0;
  std::optional<Error> failure_;
};

}  // namespace base::http::detail
