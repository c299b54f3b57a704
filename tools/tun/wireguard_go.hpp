#pragma once
// One wireguard-go process serving one interface in the foreground: started
// with its output read line by line on a thread of its own, stopped with
// SIGTERM (SIGKILL when it does not end within 5 s), and by the kernel when
// the thread that started it ends, with or without its process. wireguard-go
// removes its TUN interface and its socket when it ends; killed outright, it
// leaves the socket file, and its interface goes with its last descriptor.
//
// The same thread watches the process through its pid descriptor and its
// interface through rtnetlink. The kernel removes the interface of a process
// that dies well before the process can be reaped (it ends only once the
// interface is torn down), so the removal is the first sign of its end: the
// process is then killed, its socket file cleared and the end reported at
// once; the process is reaped, and reported again, when it has ended.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "manager/src/platform/linux/netlink.hpp"

namespace tun {

inline constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";

class WireguardGo {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  // Gets an end that neither `stop` nor `release` asked for: its first sign
  // (`first`), "lost its interface" or how the process ended ("exited with
  // 1", "killed by signal 9"); after a lost interface, once more (not
  // first) how the process ended, once it is reaped.
  using ExitHandler = std::function<void(const std::string& how, bool first)>;

  // Starts `wireguard-go -f <interface>`; `on_line` gets every line it
  // writes and `on_exit` its unexpected end (on the watching thread, or on
  // the thread of `serve`). Fails with an errno.
  static std::unique_ptr<WireguardGo> start(const std::string& interface_name, LineHandler on_line,
                                            ExitHandler on_exit, int& error);

  ~WireguardGo();
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // The process answers on its socket and serves the interface with index
  // `interface_index`: from now on the removal of that interface ends it,
  // and its end clears that socket file (never one another process made
  // since under the same name).
  void serve(int interface_index);

  // The process's id (which stays its own while it is not reaped).
  pid_t pid() const { return pid_; }
  // False once the process has ended (it is reaped then).
  bool running();
  // True once the process has ended or lost its interface.
  bool ended();
  // Whether the process still serves its interface (asks the kernel, so a
  // removal the watch has not read yet counts).
  bool serving();
  // How it ended ("exited with 1", "killed by signal 9"); empty until reaped.
  std::string end_text();
  // Ends the process and the watching thread; safe to call twice.
  void stop();

  // Ends a process that no longer serves its interface without waiting for
  // the kernel to finish it (SIGKILL, and its socket file cleared): its
  // watch reaps it, and the thread is joined later (by the next release or
  // start, or when the library is unloaded).
  static void release(std::unique_ptr<WireguardGo> process);
  // Before a new process serves `interface_name`: kills the earlier ones of
  // that name that no longer serve it and clears their socket file, so that
  // neither a dying process's socket answers for the new one nor an old
  // process removes the new one's socket file as it ends.
  static void settle(std::string_view interface_name);
  // The pid of a process started here that still serves `interface_name`;
  // none when no such process lives.
  static std::optional<pid_t> serving_pid(std::string_view interface_name);

 private:
  struct SocketFile {
    dev_t device;
    ino_t inode;
  };

  WireguardGo(std::string interface_name, pid_t pid, int pidfd, LineHandler on_line, ExitHandler on_exit)
      : interface_name_(std::move(interface_name)),
        on_line_(std::move(on_line)),
        on_exit_(std::move(on_exit)),
        pid_(pid),
        pidfd_(pidfd) {}
  // The watching thread: the output, the interface's removal and the
  // process's end.
  void watch(int output);
  // Reads what rtnetlink reported; true when the interface was removed.
  bool interface_removed();
  // Reports the loss of the interface (once, unless stopped or released).
  void lose_interface();
  // Kills the process unless reaped and clears its socket file once.
  void end_locked();
  bool reap_locked();
  std::string end_text_locked() const;

  const std::string interface_name_;
  const LineHandler on_line_;
  const ExitHandler on_exit_;
  // Link notices, opened before the process starts; used by the watch only.
  std::optional<manager::platform::netlink::Socket> links_;
  std::atomic<int> interface_index_{0};
  std::atomic<bool> finished_{false};  // the watch has returned

  std::mutex mutex_;
  pid_t pid_;
  int pidfd_;  // -1 where the kernel has none
  int status_ = 0;
  bool reaped_ = false;
  bool stopping_ = false;
  bool released_ = false;
  bool interface_lost_ = false;
  bool reported_ = false;
  bool socket_cleared_ = false;
  std::optional<SocketFile> socket_file_;
  std::thread reader_;
};

}  // namespace tun
