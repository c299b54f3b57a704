#pragma once
// A file opened for upload: its bytes are read in chunks on the blocking pool
// while the request is being sent, so a large file is never held in memory
// whole and no runtime thread waits on the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/http_error.hpp"

namespace base::http {

class FileBody {
 public:
  // Opens `path` for reading and takes its size, both on the blocking pool.
  // Fails with BodyRead carrying the I/O error (missing file, access denied,
  // a directory).
  static async::Awaitable<Result<FileBody, HttpError>> open(std::filesystem::path path);

  // The size taken when the file was opened: the part's declared length.
  std::uint64_t size() const;
  const std::filesystem::path& path() const;

  // Reads up to `max` bytes at `offset`; blocking, for the pool only. Fewer
  // bytes than asked for mean the end of the file.
  Result<std::string, Error> read_at(std::uint64_t offset, std::size_t max) const;

 private:
  struct Impl;
  explicit FileBody(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static Result<FileBody, HttpError> open_blocking(const std::filesystem::path& path);

  // Shared by copies; reads are serialised inside.
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
