/*
 * Opens a file once, records its size, and serves reads at given offsets from that single handle.
 * Copies of a FileBody share the handle, so read_at holds the mutex over the seek and the read
 * together: both depend on the one file position. Errors carry the path followed by the system's
 * message.
 */
#include "base/http/file_body.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/async/runtime.hpp"

namespace base::http {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Error io_error(const std::filesystem::path& path, int error) {
  return Error(path.string() + ": " + std::error_code(error, std::generic_category()).message());
}

}  // namespace

struct FileBody::Impl {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::mutex mutex;
};

async::Awaitable<Result<FileBody, HttpError>> FileBody::open(std::filesystem::path path) {
  co_return co_await async::spawn_blocking([path = std::move(path)] { return open_blocking(path); });
}

Result<FileBody, HttpError> FileBody::open_blocking(const std::filesystem::path& path) {
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  // Cleared so that a value left by an earlier call is not reported as the reason fopen failed.
  errno = 0;
  impl->file.reset(std::fopen(path.c_str(), "rb"));
  if (!impl->file) {
    return std::unexpected(HttpError(HttpError::Kind::BodyRead, {}, io_error(path, errno != 0 ? errno : EIO)));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(HttpError(HttpError::Kind::BodyRead, {}, io_error(path, ec.value())));
  impl->size = size;
  return FileBody(std::move(impl));
}

std::uint64_t FileBody::size() const { return impl_->size; }

const std::filesystem::path& FileBody::path() const { return impl_->path; }

Result<std::string, Error> FileBody::read_at(std::uint64_t offset, std::size_t max) const {
  std::lock_guard lock(impl_->mutex);
  std::FILE* f = impl_->file.get();
  // fseek takes a long, so a larger offset is refused before the cast could change it.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    return std::unexpected(io_error(impl_->path, errno != 0 ? errno : EINVAL));
  }
  std::string chunk(max, '\0');
  const std::size_t got = std::fread(chunk.data(), 1, max, f);
  if (got < max && std::ferror(f)) {
    const int error = errno != 0 ? errno : EIO;
    // The handle outlives this call, and a lingering flag would turn a later read's ordinary end
    // of file into an error.
    std::clearerr(f);
    return std::unexpected(io_error(impl_->path, error));
  }
  // With 100 bytes left, asking for 65536 returns a string of 100; at the end it is empty.
  chunk.resize(got);
  return chunk;
}

}  // namespace base::http
