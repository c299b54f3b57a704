#pragma once
// The routing table of the agent's own sockets and the rule for their mark
// (base/net/socket_mark.hpp) that leads to it. The table holds what only
// the agent's traffic may take: the holds' exemptions (holds.hpp) and each
// adapter's host route to its peer's endpoint (wg_adapter.hpp), which the
// driver's marked datagrams take past the tunnel they carry.
//
// The rule stands while one of its users has a route in the table: taken
// before a user's first route there and let go after its last, so that an
// empty table leaves no rule behind. One for the whole agent, shared by its
// tunnels, so that neither the holds' last exemption nor an adapter's
// removal takes the rule from under the other's routes. Thread-safe; the
// calls block on the IP Helper (run them on the blocking pool).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "manager/src/platform/ip_helper.hpp"

namespace manager::wireguard {

class OwnTableRule {
  // Only `OwnTableRules` makes one.
  struct Key {
    explicit Key() = default;
  };
  friend class OwnTableRules;

 public:
  OwnTableRule(Key /*only the owner*/, std::uint32_t mark, std::uint32_t table) : mark_(mark), table_(table) {}
  OwnTableRule(const OwnTableRule&) = delete;
  OwnTableRule& operator=(const OwnTableRule&) = delete;

  std::uint32_t mark() const { return mark_; }
  std::uint32_t table() const { return table_; }

  // A name for one user of the rule, never given twice.
  std::uint64_t new_user();
  // `user` is about to add a route to the table (or has some): the rule is
  // added, or found standing. False (logged) when it cannot be added; `user`
  // is not counted then.
  bool take(platform::IpHelper& ip, std::uint64_t user);
  // `user` has no route left in the table: the rule goes with the last
  // user. One that cannot be removed now is tried again at the next call
  // (of any user).
  void let_go(platform::IpHelper& ip, std::uint64_t user);

 private:
  const std::uint32_t mark_;
  const std::uint32_t table_;
  std::mutex mutex_;
  std::uint64_t next_user_ = 1;
  std::set<std::uint64_t> users_;
  bool standing_ = false;
};

// The rule of each mark and table, made once and shared by every tunnel
// that asks for it: the rules' one owner. Each tunnel and its holds take
// theirs from it, and none makes one of its own, so that two tunnels never
// keep two counts of one rule in the system (the one that let go last would
// delete it under the other's routes).
class OwnTableRules {
 public:
  std::shared_ptr<OwnTableRule> of(std::uint32_t mark, std::uint32_t table);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<OwnTableRule>> rules_;
};

}  // namespace manager::wireguard
