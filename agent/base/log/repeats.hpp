#pragma once
// Lines that a request writes as often as it is asked. Whoever sends the
// requests (a tray, the server channel, a sign-in loop) would otherwise
// decide how fast the log grows; so each kind of line is written at most
// kRepeatBurst times per kRepeatWindow, and those held back are counted and
// told with the next one that is written ("... (N more like it left out)").
//
//   if (const auto turn = repeats_->take("paused", clock.now())) {
//     MG_INFO("Tunnel paused for {}s{}", seconds, turn.suffix());
//   }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace base::log {

inline constexpr std::size_t kRepeatBurst = 5;
inline constexpr std::chrono::seconds kRepeatWindow{60};

class LineRepeats {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  struct Turn {
    bool write = false;
    // Lines of the kind held back since the last one written (their
    // weights).
    std::uint64_t left_out = 0;
    explicit operator bool() const { return write; }
    // "" or " (N more like it left out)", for the end of the line.
    std::string suffix() const {
      return left_out == 0 ? std::string() : " (" + std::to_string(left_out) + " more like it left out)";
    }
  };

  // Whether a line of the kind `kind` may be written at `now`; a line held
  // back counts as `weight` (a line that tells a number of things adds that
  // number). Thread-safe.
  Turn take(std::string_view kind, Instant now, std::uint64_t weight = 1) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = kinds_.try_emplace(std::string(kind));
    Kind& k = it->second;
    if (inserted || now - k.window_start >= kRepeatWindow) {
      k.window_start = now;
      k.written = 0;
    }
    if (k.written >= kRepeatBurst) {
      k.left_out += weight;
      return Turn{};
    }
    ++k.written;
    return Turn{.write = true, .left_out = std::exchange(k.left_out, 0)};
  }

 private:
  struct Kind {
    Instant window_start{};
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace base::log
