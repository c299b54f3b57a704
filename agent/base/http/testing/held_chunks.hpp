#pragma once
// Test support (only tests link it): while a `HeldChunks` lives, every chunk
// of a file part reaches libcurl only after libcurl has asked for it and been
// paused, as from a disk slower than the network.

namespace base::http::testing {

class HeldChunks {
 public:
  explicit HeldChunks(bool hold = true);
  ~HeldChunks();
  HeldChunks(const HeldChunks&) = delete;
  HeldChunks& operator=(const HeldChunks&) = delete;
};

}  // namespace base::http::testing
