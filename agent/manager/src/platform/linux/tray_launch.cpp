#include "manager/src/platform/tray_launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/trusted_folders.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {
namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::security";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups{};
};

// What the launched process failed at, reported back through the pipe.
enum class Step : int { Groups = 1, Gid, Uid, Chdir, Exec };

OsError launch_error(int err) {
  // The agent may not take the user's identity: the privilege it lacks.
  if (err == EPERM) return OsError::of(OsError::kPrivilegeNotHeld);
  return os_error_from_errno(err);
}

base::Result<Account, OsError> account_of(const std::string& name) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 && err != ENOENT) return std::unexpected(os_error_from_errno(err));
  if (found == nullptr) return std::unexpected(OsError::of(OsError::kNoneMapped));
  Account account{.uid = found->pw_uid,
                  .gid = found->pw_gid,
                  .name = found->pw_name,
                  .home = found->pw_dir ? found->pw_dir : "/",
                  .shell = found->pw_shell ? found->pw_shell : "/bin/sh"};
  int count = 16;
  account.groups.resize(static_cast<std::size_t>(count));
  while (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(account.groups.size());
  }
  account.groups.resize(static_cast<std::size_t>(count));
  return account;
}

base::Result<std::filesystem::path, PlatformError> tray_program(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        PlatformError::other("Unable to determine current exe", base::Error(os_error_from_errno(ec.value()).message())));
  }
  return exe.parent_path() / kTrayFileName;
}

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// In the forked process only async-signal-safe calls: everything it needs
// was prepared before the fork.
[[noreturn]] void become_tray(const Account& account, const char* dir, const char* program, char* const* argv,
                              char* const* envp, int report) {
  auto fail = [report](Step step) {
    const std::array<int, 2> failure{static_cast<int>(step), errno};
    write_all(report, failure.data(), sizeof failure);
    ::_exit(127);
  };
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) fail(Step::Groups);
  if (::setgid(account.gid) != 0) fail(Step::Gid);
  if (::setuid(account.uid) != 0) fail(Step::Uid);
  if (::chdir(dir) != 0) fail(Step::Chdir);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  // Nothing of the agent's reaches the tray; the report pipe closes at exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(program, argv, envp);
  fail(Step::Exec);
  ::_exit(127);
}

// Whether the tray is told of the account's runtime folder `dir`. The
// account owns it and may mount a file system of its own over it, whose
// server could hold any question asked of it, and the thread that asked,
// for ever: the folder is opened as a path only, which asks its file system
// nothing, and one on a file system the account may serve is left out.
bool runtime_dir_to_tell(const std::string& dir) {
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder && !on_foreign_file_system(folder.get());
}

base::Result<pid_t, OsError> start_as(const Account& account, const std::filesystem::path& program) {
  const std::string dir = program.parent_path().string();
  const std::string path = program.string();
  std::vector<std::string> args{std::string(kTrayFileName), std::string(kTraySilentArgument)};
  std::vector<std::string> env{"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name,
                               "SHELL=" + account.shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
  const std::string runtime_dir = fmt::format("/run/user/{}", account.uid);
  if (runtime_dir_to_tell(runtime_dir)) env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The middle process reports the tray's pid and the tray what it failed
  // at, each on a pipe of its own: they write in no set order.
  std::array<int, 2> pid_fds{};
  if (::pipe2(pid_fds.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_from_errno(errno));
  UniqueFd pid_read(pid_fds[0]);
  UniqueFd pid_write(pid_fds[1]);
  std::array<int, 2> report_fds{};
  if (::pipe2(report_fds.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_from_errno(errno));
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);

  // Two forks: the middle process ends at once, so the tray is nobody's
  // child to reap and lives on when the agent stops.
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(os_error_from_errno(errno));
  if (middle == 0) {
    ::setsid();
    const pid_t tray = ::fork();
    if (tray == 0) become_tray(account, dir.c_str(), path.c_str(), argv.data(), envp.data(), report_write.get());
    write_all(pid_write.get(), &tray, sizeof tray);
    ::_exit(tray < 0 ? 1 : 0);
  }
  pid_write.reset();
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t tray = -1;
  if (read_all(pid_read.get(), &tray, sizeof tray) != sizeof tray || tray < 0) {
    return std::unexpected(OsError::of(OsError::kGenFailure));
  }
  // Ends at the tray's exec, which closes its end, or with its report.
  std::array<int, 2> failure{};
  if (read_all(report_read.get(), failure.data(), sizeof failure) == sizeof failure) {
    return std::unexpected(launch_error(failure[1]));
  }
  return tray;
}

class LinuxTrayLauncher final : public TrayLauncher {
 public:
  explicit LinuxTrayLauncher(TrayLaunchOptions options) : options_(std::move(options)) {}

  base::Result<void, PlatformError> launch(std::optional<std::string> sid) override {
    auto users = query_active_users(*options_.sessions, *options_.accounts);
    if (!users) return std::unexpected(std::move(users.error()));
    const std::pair<const std::uint32_t, OsUser>* session = nullptr;
    for (const auto& entry : *users) {
      if (!sid || entry.second.sid == *sid) {
        session = &entry;
        break;
      }
    }
    if (session == nullptr) return std::unexpected(PlatformError::other("Provided SID does not have an active session"));
    MG_DEBUG("found session with sid {}: {}", sid ? fmt::format("Some(\"{}\")", *sid) : std::string("None"),
             session->first);

    auto account = account_of(session->second.name);
    if (!account) {
      MG_DEBUG("WTSQueryUserToken: WIN32_ERROR({})", account.error().code);
      return std::unexpected(PlatformError::from_os(account.error()));
    }
    auto program = tray_program(options_.program);
    if (!program) return std::unexpected(std::move(program.error()));
    if (!program->is_absolute()) return std::unexpected(PlatformError::other("dir to str"));

    auto started = start_as(*account, *program);
    if (!started) {
      MG_DEBUG("CreateProcessAsUserW: WIN32_ERROR({})", started.error().code);
      return std::unexpected(PlatformError::from_os(started.error()));
    }
    MG_DEBUG("tray app pid: {}", *started);
    return {};
  }

 private:
  TrayLaunchOptions options_;
};

}  // namespace

std::shared_ptr<TrayLauncher> make_tray_launcher(TrayLaunchOptions options) {
  return std::make_shared<LinuxTrayLauncher>(std::move(options));
}

}  // namespace manager::platform
