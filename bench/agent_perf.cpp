// The timings of bench/perf_table.sh that a shell cannot take finely enough:
//
//   agent_perf listen-after --socket PATH [--log FILE --mark NAME=TEXT ...] -- COMMAND [ARG...]
//       Runs COMMAND (mg-scm start) and prints the milliseconds from just
//       before it starts until PATH accepts a connection, then those to each
//       mark in the agent's log FILE (as for connect).
//   agent_perf db-open
//       Opens the agent's database the way the service's start does (the
//       folders of MARROWGATE_BASE_DIR, the key file through the machine's
//       data protection, the keyed open, the schema check) and prints the
//       milliseconds: this process's first open, library start-up included,
//       as the service pays it.
//   agent_perf connect --socket PATH --log FILE [--runs N] [--mark NAME=TEXT ...]
//       Connect -> Connected from a tray, N times (a Disconnect between, the
//       last one left connected). Per run one line: the total in ms as the
//       tray sees it, then for each mark the ms from the Connect to the first
//       line of the agent's log FILE after it that contains TEXT. A run that
//       goes through Retrying (a back-off) is reported as such and left out.
//
// Times are printed with one decimal, one result per line, for the script to
// take medians of.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/secret_stores.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/storage/open.hpp"
#include "tray_client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

int usage() {
  std::fputs(
      "usage: agent_perf listen-after --socket PATH [--log FILE --mark NAME=TEXT ...] -- COMMAND [ARG...]\n"
      "       agent_perf db-open\n"
      "       agent_perf connect --socket PATH --log FILE [--runs N] [--mark NAME=TEXT ...]\n",
      stderr);
  return 2;
}

bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct Mark {
  std::string name;
  std::string text;
};

std::vector<double> mark_times(const std::filesystem::path& log, System::time_point since,
                               const std::vector<Mark>& marks);

// "NAME=TEXT" into `marks`; false when it is not of that form.
bool add_mark(std::vector<Mark>& marks, const std::string& mark) {
  const auto equals = mark.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == mark.size()) return false;
  marks.push_back({mark.substr(0, equals), mark.substr(equals + 1)});
  return true;
}

void print_marks(const std::filesystem::path& log, System::time_point since, const std::vector<Mark>& marks) {
  if (marks.empty()) return;
  // The log line of the last step may still be on its way to the file.
  std::this_thread::sleep_for(500ms);
  for (const double t : mark_times(log, since, marks)) std::printf(" %.1f", t);
}

int listen_after(int argc, char** argv) {
  std::string socket;
  std::filesystem::path log;
  std::vector<Mark> marks;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--mark" && i + 1 < argc) {
      if (!add_mark(marks, argv[++i])) return usage();
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      return usage();
    }
  }
  if (socket.empty() || i >= argc || (!marks.empty() && log.empty())) return usage();
  if (accepts(socket)) {
    std::fprintf(stderr, "agent_perf: %s already accepts connections\n", socket.c_str());
    return 1;
  }
  const auto wall = System::now();
  const auto start = Steady::now();
  pid_t pid = 0;
  if (const int error = ::posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ); error != 0) {
    std::fprintf(stderr, "agent_perf: cannot run %s: %s\n", argv[i], std::strerror(error));
    return 1;
  }
  // Polled finely: a connect attempt costs a few microseconds.
  bool exited = false;
  int status = 0;
  while (!accepts(socket)) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "agent_perf: %s failed\n", argv[i]);
        return 1;
      }
    }
    if (Steady::now() - start > 60s) {
      std::fprintf(stderr, "agent_perf: %s did not accept a connection within 60 s\n", socket.c_str());
      return 1;
    }
    std::this_thread::sleep_for(200us);
  }
  const double elapsed = ms_since(start);
  if (!exited) ::waitpid(pid, &status, 0);
  std::printf("%.1f", elapsed);
  print_marks(log, wall, marks);
  std::printf("\n");
  return 0;
}

int db_open() {
  const auto start = Steady::now();
  const auto base = manager::platform::base_directory();
  const auto platform_dir = manager::platform::platform_directory();
  if (!base || !platform_dir) {
    std::fputs("agent_perf: no base folder (set MARROWGATE_BASE_DIR)\n", stderr);
    return 1;
  }
  const manager::RuntimeConfig defaults;
  const auto protection = manager::platform::make_data_protection(*platform_dir);
  const auto credentials = manager::platform::make_credential_store(*platform_dir);
  const auto vault = manager::platform::make_legacy_vault(*platform_dir);
  const manager::storage::StorageOptions options{
      .storage_path = *base, .storage_encryption = defaults.storage_encryption, .single_user = defaults.single_user};
  if (!std::filesystem::exists(*base / "agent.db")) {
    std::fprintf(stderr, "agent_perf: no agent.db in %s\n", base->c_str());
    return 1;
  }
  auto opened = manager::storage::open_storage(options, {*protection, *credentials, *vault}, System::now());
  const double elapsed = ms_since(start);
  if (!opened) {
    std::fprintf(stderr, "agent_perf: open failed: %s\n", base::Error::from(opened.error()).diagnostic().c_str());
    return 1;
  }
  std::printf("%.1f\n", elapsed);
  return 0;
}

// "2026-01-02T03:04:05.123456Z" at the start of a log line.
std::optional<System::time_point> line_time(std::string_view line) {
  if (line.size() < 27 || line[10] != 'T' || line[26] != 'Z') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (line[k] < '0' || line[k] > '9') return -1;
      value = value * 10 + (line[k] - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2), micro = number(20, 6);
  if (std::min({year, month, day, hour, minute, second, micro}) < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return System::time_point(std::chrono::sys_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::microseconds(micro);
}

// For each mark, the ms from `since` to the first log line at or after it
// that contains the mark's text; negative when there is none.
std::vector<double> mark_times(const std::filesystem::path& log, System::time_point since,
                               const std::vector<Mark>& marks) {
  std::vector<double> out(marks.size(), -1);
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line_time(line);
    if (!at || *at < since) continue;
    for (std::size_t m = 0; m < marks.size(); ++m) {
      if (out[m] < 0 && line.find(marks[m].text) != std::string::npos) {
        out[m] = std::chrono::duration<double, std::milli>(*at - since).count();
      }
    }
  }
  return out;
}

std::optional<ipc::ConnectionState> state_of(const ipc::MessageWrapper& w) {
  if (const auto* c = std::get_if<ipc::msg::Connection>(&w.msg)) return c->value->state;
  if (const auto* s = std::get_if<ipc::msg::State>(&w.msg)) return s->value->connection.state;
  return std::nullopt;
}

// Waits for `wanted`; notes whether Retrying came first. False on a timeout
// or a closed pipe.
bool wait_for_state(mg_tray::TrayClient& tray, ipc::ConnectionState wanted, bool& retried) {
  auto got = tray.receive_until(
      [&](const ipc::MessageWrapper& w) {
        const auto state = state_of(w);
        if (state == ipc::ConnectionState::Retrying) retried = true;
        return state == wanted;
      },
      60s);
  if (!got) std::fprintf(stderr, "agent_perf: %s\n", got.error().message().c_str());
  return got.has_value();
}

int connect(int argc, char** argv) {
  std::filesystem::path socket, log;
  int runs = 5;
  std::vector<Mark> marks;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--mark" && i + 1 < argc) {
      if (!add_mark(marks, argv[++i])) return usage();
    } else {
      return usage();
    }
  }
  if (socket.empty() || log.empty()) return usage();
  auto tray = mg_tray::TrayClient::connect(socket);
  if (!tray) {
    std::fprintf(stderr, "agent_perf: %s\n", tray.error().message().c_str());
    return 1;
  }
  std::uint32_t id = 2;
  auto send = [&](ipc::Message message) {
    const ipc::MessageWrapper wrapper{std::move(message), id};
    id += 2;
    return tray->send(wrapper).has_value();
  };
  std::printf("run total");
  for (const auto& mark : marks) std::printf(" %s", mark.name.c_str());
  std::printf("\n");
  for (int run = 0; run < runs; ++run) {
    bool retried = false;
    const auto wall = System::now();
    const auto start = Steady::now();
    if (!send(ipc::msg::Connect{}) || !wait_for_state(*tray, ipc::ConnectionState::Connected, retried)) return 1;
    const double total = ms_since(start);
    std::printf("%d %s%.1f", run + 1, retried ? "retried:" : "", total);
    print_marks(log, wall, marks);
    std::printf("\n");
    std::fflush(stdout);
    if (run + 1 == runs) break;
    bool ignored = false;
    if (!send(ipc::msg::Disconnect{}) || !wait_for_state(*tray, ipc::ConnectionState::Disconnected, ignored)) return 1;
    // Lets the tunnel's teardown finish before the next connect.
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "listen-after") return listen_after(argc, argv);
  if (mode == "db-open") return argc == 2 ? db_open() : usage();
  if (mode == "connect") return connect(argc, argv);
  return usage();
}
