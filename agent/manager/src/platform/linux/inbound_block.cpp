#include "manager/src/platform/linux/inbound_block.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "manager/src/platform/unique_fd.hpp"

extern char** environ;

namespace manager::platform {

namespace {

// Bytes kept of what nft says: a listing of the table, or its complaint.
constexpr std::size_t kNftOutputLimit = 64 * 1024;

// Writes `script` to `nft -f -`; what it said on success, else its
// complaint (or exit status) as the error.
base::Result<std::string> run_nft(const std::string& nft, const std::string& script) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
  // Nothing else of the agent's reaches nft: sockets are not all
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::array<char*, 4> argv{const_cast<char*>(nft.c_str()), const_cast<char*>("-f"), const_cast<char*>("-"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, nft.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  in_read.reset();
  out_write.reset();
  if (spawned != 0) return base::fail(fmt::format("{}: {}", nft, std::strerror(spawned)));

  // nft reads all of its input before it answers, and the script is small,
  // so writing first and reading after cannot deadlock.
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = ::write(in_write.get(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  in_write.reset();
  std::string said;
  std::array<char, 512> buffer;
  for (;;) {
    const ssize_t n = ::read(out_read.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < kNftOutputLimit) said.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return said;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return base::fail(said.empty() ? fmt::format("nft failed with status {}", status) : said);
}

}  // namespace

std::string inbound_block_script(std::string_view table, bool block) {
  // Adding first makes the delete succeed when the table is absent.
  std::string script = fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
  if (block) {
    script += fmt::format(
        "table inet {} {{\n"
        "  chain input {{\n"
        "    type filter hook input priority filter; policy drop;\n"
        "    iif \"lo\" accept\n"
        "    ct state established,related accept\n"
        // Neighbour and router discovery are not tracked connections, yet
        // IPv6 does not work without them; a hop limit of 255 proves they
        // come from the link itself.
        "    icmpv6 type {{ nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-redirect }} "
        "ip6 hoplimit 255 accept\n"
        // A multicast router's queries neither: unanswered, a switch that
        // snoops them lets the host's group memberships expire. A querier
        // speaks from its link-local address, with hop limit (TTL) 1.
        "    icmpv6 type mld-listener-query ip6 saddr fe80::/10 ip6 hoplimit 1 accept\n"
        "    igmp type membership-query ip ttl 1 accept\n"
        // DHCPv6 replies come to the client's link-local address.
        "    ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept\n"
        "  }}\n"
        "}}\n",
        table);
  }
  return script;
}

base::Result<void> set_inbound_block(std::string_view table, bool block, const std::string& nft) {
  auto ran = run_nft(nft, inbound_block_script(table, block));
  if (!ran) return base::unexpected(std::move(ran.error()));
  return {};
}

base::Result<std::string> list_inbound_block(std::string_view table, const std::string& nft) {
  return run_nft(nft, fmt::format("list table inet {}\n", table));
}

}  // namespace manager::platform
