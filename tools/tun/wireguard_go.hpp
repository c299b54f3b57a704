#pragma once
// One wireguard-go process serving one interface in the foreground: started
// with its output read line by line on a thread of its own, stopped with
// SIGTERM (SIGKILL when it does not end within 5 s), and by the kernel when
// the thread that started it ends, with or without its process. wireguard-go
// removes its TUN interface and its socket when it ends.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tun {

inline constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";

class WireguardGo {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // Starts `wireguard-go -f <interface>`; `on_line` gets every line it
  // writes (on the reader thread). Fails with an errno.
  static std::unique_ptr<WireguardGo> start(const std::string& interface_name, LineHandler on_line, int& error);

  ~WireguardGo();
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // False once the process has ended (it is reaped then).
  bool running();
  // How it ended ("exited with 1", "killed by signal 9"); empty while running.
  std::string end_text() const;
  // Ends the process and the reader thread; safe to call twice.
  void stop();

 private:
  explicit WireguardGo(pid_t pid) : pid_(pid) {}

  std::mutex mutex_;
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
};

}  // namespace tun
