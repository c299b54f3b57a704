#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tests::support {

namespace {

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return name;
}

}  // namespace

std::variant<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::enter() {
  if (::geteuid() != 0) return std::string("not running as root");
  const int net = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int mnt = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (net < 0 || mnt < 0) {
    std::string reason = why("open /proc/thread-self/ns");
    if (net >= 0) ::close(net);
    if (mnt >= 0) ::close(mnt);
    return reason;
  }
  std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(net, mnt));
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return why("unshare");
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("make mounts private");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return why("mount /run");
  const Outcome lo = try_sh({"ip", "link", "set", "lo", "up"});
  if (lo.exit_code != 0) return "ip link set lo up: " + lo.err;
  return network;
}

PrivateNetwork::~PrivateNetwork() {
  // The mount namespace first: entering it needs the thread's own view of /.
  if (::setns(saved_mnt_, CLONE_NEWNS) != 0) ADD_FAILURE() << why("return to the mount namespace");
  if (::setns(saved_net_, CLONE_NEWNET) != 0) ADD_FAILURE() << why("return to the network namespace");
  ::close(saved_mnt_);
  ::close(saved_net_);
}

Outcome try_sh(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return run(find_program(argv.front()), args, Environment::inherited());
}

std::string sh(const std::vector<std::string>& argv) {
  Outcome outcome = try_sh(argv);
  if (outcome.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << "exited with " << outcome.exit_code << "\nout: " << outcome.out
                  << "\nerr: " << outcome.err;
  }
  return outcome.out;
}

}  // namespace tests::support
