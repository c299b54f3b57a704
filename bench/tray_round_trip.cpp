// Round trips on the tray pipe, timed by trays on their own threads:
//
//   tray_round_trip --socket PATH --trays N --requests K
//       RequestState -> State against the agent listening on PATH;
//   tray_round_trip --echo --trays N --requests K
//       the same frames against a raw framed echo over a Unix socket in this
//       process: what the socket and the framing alone cost;
//   tray_round_trip --socket PATH --az ...
//       FetchAzClientId -> AzClientId against the agent: the pipe, the
//       connection's tasks and the request handler without the tenancy.
//
// Prints one line: the mode, the trays, the round trips and their p50, p99
// and max in microseconds. With --pid PID (the agent's process) it adds the
// context switches of that process's threads per round trip: each time one
// of its threads went to sleep or was put off a core. A thread handing work
// to another that sleeps costs one such switch (the other thread's, when it
// sleeps again), so the figure counts the hand-offs between the agent's
// threads; one per round trip is the floor (the thread that waits for the
// next request). bench/tray_round_trip.sh runs both side by side
// against the agent under mg-scm.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/frame.hpp"
#include "tray_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::optional<std::filesystem::path> socket;
  bool echo = false;
  bool az = false;
  int trays = 1;
  int requests = 2000;
  std::optional<int> pid;
};

// Voluntary and involuntary context switches of every thread of `pid`, or
// none when /proc does not show them.
std::optional<std::uint64_t> context_switches(int pid) {
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  if (ec) return std::nullopt;
  return total;
}

// Reads exactly `n` bytes; false at the end of the stream.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// A framed echo: every frame read is written back as it came, one thread
// per connection.
class EchoServer {
 public:
  explicit EchoServer(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 255) != 0) {
      std::perror("echo server");
      std::exit(1);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::unlink(path_.c_str());
  }

 private:
  void accept_loop() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      connections_.emplace_back([client] {
        std::vector<std::uint8_t> frame;
        while (true) {
          std::uint8_t header[4];
          if (!read_exact(client, header, 4)) break;
          const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                (std::size_t{header[2]} << 8) | header[3];
          frame.assign(header, header + 4);
          frame.resize(4 + n);
          if (!read_exact(client, frame.data() + 4, n) || !write_all(client, frame.data(), frame.size())) break;
        }
        ::close(client);
      });
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      options.socket = argv[++i];
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--az") {
      options.az = true;
    } else if (arg == "--trays" && i + 1 < argc) {
      options.trays = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--pid" && i + 1 < argc) {
      options.pid = std::atoi(argv[++i]);
    } else if (arg == "--requests" && i + 1 < argc) {
      options.requests = std::max(1, std::atoi(argv[++i]));
    } else {
      return std::nullopt;
    }
  }
  if (!options.echo && !options.socket) return std::nullopt;
  return options;
}

bool is_state(const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }
bool is_az(const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::AzClientId>(w.msg); }

// Where the trays meet: every tray has warmed up before the first starts its
// timed round trips, so that the switch count covers only those.
struct StartLine {
  explicit StartLine(int trays) : waiting(trays) {}
  void arrive_and_wait(const std::function<void()>& last) {
    std::unique_lock lock(mutex);
    if (--waiting == 0) {
      last();
      released = true;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int waiting;
  bool released = false;
};

// One tray's round trips, in microseconds; empty when it failed.
std::vector<double> run_tray(const std::filesystem::path& socket, bool echo, bool az, int requests,
                             const std::function<void()>& warmed_up) {
  auto tray = mg_tray::TrayClient::connect(socket);
  if (!tray) {
    std::fprintf(stderr, "connect: %s\n", tray.error().message().c_str());
    return {};
  }
  // The agent greets each tray with a State first.
  if (!echo && !tray->receive_until(is_state, 10s)) return {};
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(requests));
  const int warm_up = std::min(100, requests);
  for (int i = 0; i < warm_up + requests; ++i) {
    if (i == warm_up) warmed_up();
    const auto id = static_cast<std::uint32_t>(2 * i + 2);
    const ipc::MessageWrapper request =
        az ? ipc::MessageWrapper{ipc::msg::FetchAzClientId{}, id} : ipc::MessageWrapper{ipc::msg::RequestState{}, id};
    const auto start = Clock::now();
    if (!tray->send(request)) return {};
    auto answer = echo ? tray->receive(10s) : tray->receive_until(az ? is_az : is_state, 10s);
    if (!answer) {
      std::fprintf(stderr, "receive: %s\n", answer.error().message().c_str());
      return {};
    }
    if (i >= warm_up) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: tray_round_trip (--socket PATH [--az] [--pid PID] | --echo) [--trays N] [--requests K]\n",
               stderr);
    return 2;
  }
  std::optional<EchoServer> echo;
  std::filesystem::path socket = options->socket.value_or(std::filesystem::path());
  if (options->echo) {
    socket = std::filesystem::temp_directory_path() / ("tray-echo-" + std::to_string(::getpid()));
    echo.emplace(socket);
  }

  std::mutex mutex;
  std::vector<double> all;
  std::atomic<bool> failed{false};
  std::optional<std::uint64_t> switches_before;
  StartLine start_line(options->trays);
  auto warmed_up = [&] {
    start_line.arrive_and_wait([&] {
      if (options->pid) switches_before = context_switches(*options->pid);
    });
  };
  std::vector<std::thread> trays;
  for (int t = 0; t < options->trays; ++t) {
    trays.emplace_back([&] {
      auto times = run_tray(socket, options->echo, options->az, options->requests, warmed_up);
      if (times.empty()) {
        failed = true;
        // The others must not wait for this one at the start line.
        warmed_up();
      }
      std::lock_guard lock(mutex);
      all.insert(all.end(), times.begin(), times.end());
    });
  }
  for (auto& t : trays) t.join();
  if (failed || all.empty()) return 1;
  std::string switches;
  if (options->pid && switches_before) {
    if (const auto after = context_switches(*options->pid)) {
      char text[64];
      std::snprintf(text, sizeof text, "  switches=%.2f/rt",
                    static_cast<double>(*after - *switches_before) / static_cast<double>(all.size()));
      switches = text;
    }
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]; };
  std::printf("%-6s trays=%-3d round_trips=%-7zu p50=%8.1f us  p99=%8.1f us  max=%8.1f us%s\n",
              options->echo ? "echo" : (options->az ? "az-id" : "agent"), options->trays, all.size(), at(0.50),
              at(0.99), all.back(), switches.c_str());
  return 0;
}
