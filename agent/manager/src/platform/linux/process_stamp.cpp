#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "manager/src/platform/linux/pidfd.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/process_control.hpp"

namespace manager::platform {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This boot's id: a start time counts from the boot it was taken in.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_text("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// The 22nd field of /proc/<pid>/stat: the start time in clock ticks since
// boot. The second field, the command's name in parentheses, may hold
// anything, parentheses and spaces among it: the fields are counted from the
// last ')'.
std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  constexpr int kFieldsAfterName = 20;  // the state (3rd) up to the start time (22nd)
  for (int i = 0; i < kFieldsAfterName; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const std::uint64_t ticks = std::stoull(field, &used);
    if (used != field.size()) return std::nullopt;
    return ticks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A descriptor of the stamped process, which then cannot be mistaken for a
// later one with its pid: invalid when it no longer runs.
UniqueFd open_stamped(const ProcessStamp& stamp) {
  UniqueFd pidfd(pidfd_open(static_cast<pid_t>(stamp.pid)));
  if (!pidfd.valid() || process_stamp(stamp.pid) != stamp) return {};
  return pidfd;
}

}  // namespace

std::optional<ProcessStamp> process_stamp(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto start = start_time_of(pid);
  if (!start || boot_id().empty()) return std::nullopt;
  return ProcessStamp{.pid = pid, .start_time = *start, .boot_id = boot_id()};
}

void kill_process_group(const ProcessStamp& stamp) {
  const UniqueFd pidfd = open_stamped(stamp);
  if (!pidfd.valid()) return;
  // The group first: its id stays taken while the leader is held here.
  ::kill(-static_cast<pid_t>(stamp.pid), SIGKILL);
  pidfd_send_signal(pidfd.get(), SIGKILL);
}

base::async::Awaitable<void> process_ended(ProcessStamp stamp) {
  const int fd = co_await base::async::spawn_blocking([&stamp] { return open_stamped(stamp).release(); });
  if (fd < 0) co_return;
  boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, fd);
  co_await pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

}  // namespace manager::platform
