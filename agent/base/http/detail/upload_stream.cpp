/*
 * Keeps an upload supplied from a file: read_into copies out of current_, swaps in next_ when that
 * runs dry, and starts the following fetch at the swap. A fetch reports through on_chunk, which
 * fills next_ or failure_ and resumes the transfer if it was paused. attach must come before the
 * first read of a file with content, because fetches are spawned on the strand it stores.
 */
#include "base/http/detail/upload_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/async/runtime.hpp"

namespace base::http::detail {

namespace {

// A coroutine with parameters, never a capturing lambda: the frame must not
// refer to a closure that dies when co_spawn returns.
async::Awaitable<void> fetch_chunk(FileBody file, std::uint64_t offset,
                                   std::size_t want, std::function<void(Result<std::string, Error>)> done) {
  Result<std::string, Error> chunk = std::unexpected(Error("background task failed"));
  try {
    // The lambda may borrow file because this frame, which owns it, stays suspended until the read
    // is over.
    chunk = co_await async::spawn_blocking([&file, offset, want] { return file.read_at(offset, want); });
  } catch (const std::exception& e) {
    chunk = std::unexpected(Error("background task failed", Error(e.what())));
  }
  // want never reaches past the size taken at open, so a short read means bytes have gone missing
  // and the part could not reach its declared length.
  if (chunk && chunk->size() < want) chunk = std::unexpected(Error("the file became shorter while being sent"));
  done(std::move(chunk));
}

}  // namespace

[[gnu::weak]] bool hold_chunks() { return false; }

void UploadStream::attach(async::Executor strand, std::function<void()> resume) {
  strand_ = std::move(strand);
  resume_ = std::move(resume);
  if (fetch_offset_ < size_ && !fetching_ && !next_) fetch_next();
}

std::size_t UploadStream::read(char* buffer, std::size_t size, std::size_t count, void* self) {
  return static_cast<UploadStream*>(self)->read_into(buffer, size * count);
}

int UploadStream::seek(void* self, curl_off_t offset, int origin) {
  auto* stream = static_cast<UploadStream*>(self);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // Nothing taken yet means the stream still stands at the start, so a chunk fetched ahead is
  // kept.
  if (!stream->consumed_) return CURL_SEEKFUNC_OK;
  // Sent again from the start (a retry on a fresh connection): chunks in
  // flight belong to the earlier pass.
  ++stream->generation_;
  stream->fetching_ = false;
  stream->paused_ = false;
  stream->next_.reset();
  stream->held_.reset();
  stream->current_.clear();
  stream->position_ = 0;
  stream->fetch_offset_ = 0;
  stream->consumed_ = false;
  return CURL_SEEKFUNC_OK;
}

std::size_t UploadStream::read_into(char* buffer, std::size_t max) {
  if (failure_) return CURL_READFUNC_ABORT;
  if (position_ == current_.size()) {
    if (next_) {
      current_ = std::move(*next_);
      next_.reset();
      position_ = 0;
      if (fetch_offset_ < size_) fetch_next();
    } else if (fetch_offset_ >= size_ && !fetching_) {
      // Everything was fetched and handed out: 0 tells libcurl the part is complete. An empty file
      // ends here on the first call.
      return 0;
    } else {
      if (!fetching_) fetch_next();
      // on_chunk resumes the transfer only when this is set, and without it a held chunk would
      // just be held again.
      paused_ = true;
      if (held_) release_held();
      return CURL_READFUNC_PAUSE;
    }
  }
  const std::size_t n = std::min(max, current_.size() - position_);
  std::memcpy(buffer, current_.data() + position_, n);
  position_ += n;
  consumed_ = true;
  return n;
}

void UploadStream::fetch_next() {
  fetching_ = true;
  // A file of 150000 bytes is fetched as 65536, 65536 and 18928.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size_ - fetch_offset_));
  const std::uint64_t offset = fetch_offset_;
  fetch_offset_ += want;
  const std::uint64_t generation = generation_;
  // Weak, so that a fetch still running does not keep an abandoned stream alive.
  std::weak_ptr<UploadStream> weak = weak_from_this();
  auto done = [weak, generation](Result<std::string, Error> chunk) {
    if (auto self = weak.lock()) self->on_chunk(generation, std::move(chunk));
  };
  boost::asio::co_spawn(*strand_, fetch_chunk(file_, offset, want, std::move(done)),
                        boost::asio::detached);
}

void UploadStream::on_chunk(std::uint64_t generation, Result<std::string, Error> chunk) {
  if (generation != generation_) return;
  if (!paused_ && hold_chunks()) {
    // fetching_ stays true while a chunk is held, so read_into neither fetches again nor reports
    // the end.
    held_ = std::move(chunk);
    return;
  }
  fetching_ = false;
  if (chunk) {
    next_ = std::move(*chunk);
  } else {
    failure_ = std::move(chunk.error());
  }
  // A failure resumes the transfer too, so that libcurl calls read again and receives the abort.
  if (paused_) {
    paused_ = false;
    if (resume_) resume_();
  }
}

// Handed over from the strand's queue, never from inside libcurl's read.
void UploadStream::release_held() {
  std::weak_ptr<UploadStream> weak = weak_from_this();
  boost::asio::post(*strand_, [weak, generation = generation_, chunk = std::move(*held_)]() mutable {
    if (auto self = weak.lock()) self->on_chunk(generation, std::move(chunk));
  });
  held_.reset();
}

}  // namespace base::http::detail
