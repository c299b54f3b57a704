#pragma once
// One wireguard-go process serving one interface in the foreground: started
// with its output read line by line on a thread of its own, stopped with
// SIGTERM (SIGKILL when it does not end within 5 s), and by the kernel when
// the thread that started it ends, with or without its process. wireguard-go
// removes its TUN interface and its socket when it ends; killed outright, it
// leaves the socket file, and its interface goes with its last descriptor.
//
// The same thread watches the process through its pid descriptor: a process
// that ends without being stopped is reaped at once and reported.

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
  // Gets how the process ended (`end_text`), when it ended without `stop`.
  using ExitHandler = std::function<void(const std::string& end_text)>;

  // Starts `wireguard-go -f <interface>`; `on_line` gets every line it
  // writes and `on_exit` its unexpected end (both on the reader thread).
  // Fails with an errno.
  static std::unique_ptr<WireguardGo> start(const std::string& interface_name, LineHandler on_line,
                                            ExitHandler on_exit, int& error);

  ~WireguardGo();
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // False once the process has ended (it is reaped then).
  bool running();
  // How it ended ("exited with 1", "killed by signal 9"); empty while running.
  std::string end_text();
  // Ends the process and the reader thread; safe to call twice.
  void stop();

 private:
  WireguardGo(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // The reader thread: the output until it closes, then the process's end.
  void watch(int output, const LineHandler& on_line, const ExitHandler& on_exit);
  std::string end_text_locked() const;

  std::mutex mutex_;
  pid_t pid_;
  int pidfd_;  // -1 where the kernel has none
  int status_ = 0;
  bool reaped_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace tun
