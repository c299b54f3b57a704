// The event-log stand-in's inputs: the live feed's lines as a writer sends
// them, and the store of kept events as a previous run (or a crash while
// appending) left it. The first byte picks which, and for the feed the
// sizes in which the bytes arrive. Every complete line gets exactly one
// answer of one line; a store that loads is rewritten as lines that load
// again to the same events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "manager/src/platform/linux/event_feed.hpp"
#include "manager/src/platform/linux/event_log.hpp"
#include "scratch_file.hpp"

namespace {

namespace platform = manager::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

platform::LinuxEventLog::Options options(std::filesystem::path store = {}) {
  // A clock that never moves: what is pruned depends on the input alone.
  [[clang::no_destroy]] static base::async::ManualClock clock(
      {}, std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  return {.store = std::move(store), .clock = clock};
}

void feed(std::uint8_t pattern, std::string_view bytes) {
  platform::LinuxEventLog log(options());
  platform::EventFeedReader reader(log);
  std::vector<std::string> answers;
  std::size_t lines = 0;
  bool kept = true;
  for (std::size_t i = 0; kept && !bytes.empty(); ++i) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::size_t{1} << ((pattern >> (i % 4)) & 7));
    const std::string_view piece = bytes.substr(0, n);
    lines += static_cast<std::size_t>(std::ranges::count(piece, '\n'));
    bytes.remove_prefix(n);
    kept = reader.take(piece, answers);
  }
  check(answers.size() == lines + (kept ? 0 : 1));
  for (const auto& answer : answers) {
    check(answer == "ok" || answer.starts_with("error: "));
    // The writer reads its answers line by line.
    check(answer.find('\n') == std::string::npos);
  }
}

void store(std::span<const std::uint8_t> bytes) {
  const auto& folder = fuzz::scratch();
  folder.clear();
  const auto path = folder.write(platform::kEventStoreFile, bytes);
  {
    platform::LinuxEventLog log(options(path));
  }
  const auto first = fuzz::read_file(path);
  {
    platform::LinuxEventLog log(options(path));
  }
  // Loading what a load wrote keeps every event.
  check(fuzz::read_file(path) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    store(rest);
  } else {
    feed(data[0] >> 1, std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
