#include "manager/src/wireguard/holds.hpp"

#include <algorithm>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/ip_prefix.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::wireguard";
// How long a failed pass waits for the look-up of the agent's own hosts
// before it goes on with what earlier look-ups found (one stays running).
constexpr std::chrono::seconds kExemptionLookupWait{2};

using base::log::field;

}  // namespace

std::optional<std::string> host_of(std::string_view text) {
  // With a scheme it is a URL; without, an authority alone.
  boost::system::result<boost::urls::authority_view> authority;
  if (text.find("://") != std::string_view::npos) {
    const auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority()) return std::nullopt;
    authority = url->authority();
  } else {
    authority = boost::urls::parse_authority(text);
  }
  if (!authority) return std::nullopt;
  // An IP literal without its brackets, a name with its escapes decoded.
  std::string host = authority->host_address();
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<platform::RouteEntry> exemption_route(const std::vector<platform::RouteEntry>& table,
                                                    const std::vector<IpNetwork>& held,
                                                    const std::vector<platform::Luid>& tunnel_luids,
                                                    const IpAddress& address) {
  if (std::none_of(held.begin(), held.end(), [&](const IpNetwork& network) { return platform::network_holds(network, address); })) {
    return std::nullopt;
  }
  const platform::RouteEntry* best = nullptr;
  for (const auto& route : table) {
    if (route.refuses || !route.interface_luid || !platform::prefix_holds(route.destination, route.prefix_length, address)) continue;
    if (std::find(tunnel_luids.begin(), tunnel_luids.end(), *route.interface_luid) != tunnel_luids.end()) continue;
    // One of the agent's own exemptions says nothing of where the LAN sends.
    if (route.metric == kExemptionRouteMetric && route.prefix_length == (address.is_v4() ? 32 : 128)) continue;
    if (best == nullptr || route.prefix_length > best->prefix_length ||
        (route.prefix_length == best->prefix_length && route.metric.value_or(0) < best->metric.value_or(0))) {
      best = &route;
    }
  }
  if (best == nullptr) return std::nullopt;
  platform::RouteEntry exemption = *best;
  exemption.destination = address;
  exemption.prefix_length = address.is_v4() ? 32 : 128;
  exemption.metric = kExemptionRouteMetric;
  return exemption;
}

std::string pretty_list(const std::vector<std::string>& items) {
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + item + ",\n";
  return out + "]";
}

std::string pretty_networks(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> texts;
  texts.reserve(networks.size());
  for (const auto& n : networks) texts.push_back(data_model::network_text(n));
  return pretty_list(texts);
}

namespace {

bool holds_network(const std::vector<IpNetwork>& networks, const IpNetwork& network) {
  return std::find(networks.begin(), networks.end(), network) != networks.end();
}

// Removes the refusing route that holds `network`; false (logged) when it
// stays.
bool release_network(platform::IpHelper& ip, const IpNetwork& network) {
  const auto released = platform::delete_reject_route(ip, network);
  if (!released) {
    MG_WARN("Unable to release the network {}: {}", data_model::network_text(network), released.error().message());
  }
  return released.has_value();
}

}  // namespace

Holds::Holds(HoldsParts parts)
    : index_(parts.index),
      clock_(parts.clock),
      run_ip_job_(std::move(parts.run_ip_job)),
      resolve_host_(std::move(parts.resolve_host)),
      name_servers_(std::move(parts.name_servers)),
      path_changed_(std::move(parts.path_changed)),
      socket_mark_(parts.socket_mark),
      exemption_table_(parts.exemption_table),
      rule_(socket_mark_ != 0 ? parts.own_tables.of(socket_mark_, exemption_table_) : nullptr) {
  if (rule_) rule_user_ = rule_->new_user();
}

std::vector<IpNetwork> Holds::held() const {
  const std::lock_guard lock(held_mutex_);
  return held_;
}

void Holds::publish_held() {
  const std::lock_guard lock(held_mutex_);
  held_ = blocked_;
}

base::async::Awaitable<void> Holds::hold(std::vector<IpNetwork> wanted, bool carried) {
  IpJob job = [this, &wanted, carried](platform::IpHelper& ip) {
    // Each one again, also those held before: another program may have
    // deleted one since, and one that is there already is fine.
    for (const auto& network : wanted) {
      if (auto held = platform::add_reject_route(ip, network); !held) {
        MG_WARN("Unable to hold the tunnel's network {}: {}", data_model::network_text(network),
                held.error().message());
        continue;
      }
      if (!holds_network(blocked_, network)) blocked_.push_back(network);
    }
    std::erase_if(blocked_, [&](const IpNetwork& network) {
      return !holds_network(wanted, network) && release_network(ip, network);
    });
    if (carried) hold_names(false);
    if (carried && !exempted_.empty()) {
      MG_DEBUG("The tunnel carries its networks again, removing the exemptions", field("index", index_));
      drop_exemptions(ip);
    }
  };
  co_await run_ip_job_(std::move(job));
  publish_held();
}

base::async::Awaitable<void> Holds::release() {
  IpJob job = [this](platform::IpHelper& ip) {
    hold_names(false);
    if (blocked_.empty() && exempted_.empty()) return;
    MG_DEBUG("Releasing the tunnel's networks {}", pretty_networks(blocked_));
    // One that cannot be removed now is tried again at the next release.
    std::erase_if(blocked_, [&](const IpNetwork& network) { return release_network(ip, network); });
    drop_exemptions(ip);
  };
  co_await run_ip_job_(std::move(job));
  // What the route monitor sees is what is held: released holds must not
  // pass for a tunnel that still holds its networks.
  publish_held();
}

base::async::Awaitable<void> Holds::take_exemptions(OwnHosts hosts, std::vector<platform::Luid> tunnel_luids,
                                                    bool split_tunnel) {
  if (split_tunnel) {
    // Those taken while the tunnel was a full one go.
    hold_names(false);
    co_await exempt({}, {}, tunnel_luids);
    co_return;
  }
  // Before the name servers are read: while held, they are the ones the
  // agent's look-ups ask past the holds.
  hold_names(true);
  std::vector<IpAddress> addresses = {hosts.endpoint};
  std::vector<IpAddress> servers;
  std::vector<std::string> names;
  for (auto& host : hosts.hosts) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
      addresses.push_back(address);
    } else if (std::find(names.begin(), names.end(), host) == names.end()) {
      names.push_back(std::move(host));
    }
  }
  if (!names.empty() && resolve_host_) {
    // The name servers first: the look-ups go through them. What the names
    // were found at before stays meanwhile.
    if (name_servers_) {
      servers = co_await base::async::spawn_blocking([this] { return name_servers_(); });
      auto known = addresses;
      const auto before = found_before(names);
      known.insert(known.end(), before.begin(), before.end());
      co_await exempt(std::move(known), servers, tunnel_luids);
    }
    auto found = co_await resolve_names(std::move(names));
    addresses.insert(addresses.end(), found.begin(), found.end());
  }
  co_await exempt(std::move(addresses), std::move(servers), tunnel_luids);
}

base::async::Awaitable<std::vector<IpAddress>> Holds::resolve_names(std::vector<std::string> names) {
  if (!resolved_->running.exchange(true)) {
    auto lookup = base::async::spawn(co_await base::async::current_executor(), "exemption look-up",
                                     look_up(resolved_, names, resolve_host_));
    // Only the wait is given up when the time is up; the look-up runs on.
    auto looked_up = co_await base::async::timeout(clock_, kExemptionLookupWait, lookup.join());
    if (!looked_up) MG_DEBUG("The look-up of the agent's hosts is slow, using what was found before");
  }
  co_return found_before(names);
}

base::async::Awaitable<void> Holds::look_up(
    std::shared_ptr<Resolved> resolved, std::vector<std::string> names,
    std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string)> resolve) {
  // However it ends, the next pass may look up again.
  const struct Done {
    Resolved& resolved;
    ~Done() { resolved.running = false; }
  } done{*resolved};
  for (const auto& name : names) {
    auto found = co_await resolve(name);
    if (found.empty()) continue;
    const std::lock_guard lock(resolved->mutex);
    resolved->addresses[name] = std::move(found);
  }
}

std::vector<IpAddress> Holds::found_before(const std::vector<std::string>& names) const {
  std::vector<IpAddress> out;
  const std::lock_guard lock(resolved_->mutex);
  for (const auto& name : names) {
    const auto found = resolved_->addresses.find(name);
    if (found != resolved_->addresses.end()) {
      out.insert(out.end(), found->second.begin(), found->second.end());
    } else if (const auto last = base::net::found_last(name)) {
      // Not found by the holds' own look-ups yet: what the agent's found
      // last, before the networks were held.
      out.insert(out.end(), last->begin(), last->end());
    }
  }
  return out;
}

base::async::Awaitable<void> Holds::exempt(std::vector<IpAddress> own, std::vector<IpAddress> servers,
                                          std::vector<platform::Luid> tunnels) {
  IpJob job = [this, &own, &servers, &tunnels](platform::IpHelper& ip) {
    const auto table = ip.forward_table();
    if (!table) {
      MG_WARN("Unable to exempt the agent's own hosts: Error getting table: {}", table.error());
      return;
    }
    // An address of this machine never leaves by the LAN (a stub resolver
    // on loopback, a server on one of its own addresses): nothing to exempt.
    const auto local = ip.unicast_address_table();
    const auto on_this_machine = [&local](const IpAddress& address) {
      if (address.is_loopback() || address.is_unspecified()) return true;
      return local && std::any_of(local->begin(), local->end(),
                                  [&](const platform::UnicastAddress& own) { return own.address == address; });
    };
    std::vector<Exemption> wanted;
    const auto want = [&](const std::vector<IpAddress>& addresses, std::optional<std::uint32_t> in) {
      for (const auto& address : addresses) {
        if (on_this_machine(address)) continue;
        auto route = exemption_route(*table, blocked_, tunnels, address);
        if (!route) continue;
        Exemption exemption{.route = std::move(*route), .table = in};
        if (std::find(wanted.begin(), wanted.end(), exemption) == wanted.end()) wanted.push_back(std::move(exemption));
      }
    };
    const auto own_table = socket_mark_ != 0 ? std::optional<std::uint32_t>(exemption_table_) : std::nullopt;
    want(own, own_table);
    want(servers, own_table);
    for (const auto& exemption : wanted) {
      const auto& route = exemption.route;
      if (std::find(exempted_.begin(), exempted_.end(), exemption) != exempted_.end()) continue;
      if (exemption.table && !rule_->take(ip, rule_user_)) continue;
      const std::uint32_t code = ip.create_forward_entry(exemption_row(exemption));
      // The same route of another program's carries the host already, and
      // is never the agent's to remove.
      if (code == platform::win32::kObjectAlreadyExists) continue;
      if (code != platform::win32::kSuccess) {
        MG_WARN("Unable to exempt {} from the tunnel's hold: {}", route.destination.to_string(), code);
        continue;
      }
      MG_DEBUG("Exempted {} from the tunnel's hold", route.destination.to_string(), field("index", index_));
      exempted_.push_back(exemption);
    }
    // An address that changed since: its old host goes back to the hold.
    drop_exemptions(ip, wanted);
  };
  co_await run_ip_job_(std::move(job));
  publish_held();
}

void Holds::drop_exemptions(platform::IpHelper& ip, const std::vector<Exemption>& keep) {
  const auto before = exempted_.size();
  std::erase_if(exempted_, [&](const Exemption& exemption) {
    if (std::find(keep.begin(), keep.end(), exemption) != keep.end()) return false;
    const std::uint32_t code = ip.delete_forward_entry(exemption_row(exemption));
    if (code == platform::win32::kSuccess || code == platform::win32::kNotFound ||
        code == platform::win32::kFileNotFound) {
      return true;
    }
    MG_WARN("Unable to remove the exemption of {}: {}", exemption.route.destination.to_string(), code);
    return false;
  });
  if (exempted_.size() != before) path_changed();
  const bool behind_rule = std::any_of(exempted_.begin(), exempted_.end(),
                                       [](const Exemption& exemption) { return exemption.table.has_value(); });
  if (rule_ && !behind_rule) rule_->let_go(ip, rule_user_);
}

platform::ForwardRow Holds::exemption_row(const Exemption& exemption) const {
  platform::ForwardRow row = platform::forward_row(exemption.route);
  row.table = exemption.table;
  return row;
}

void Holds::hold_names(bool held) {
  const std::lock_guard lock(names_mutex_);
  if (!held) {
    names_held_.reset();
  } else if (!names_held_) {
    names_held_.emplace();
  }
}

void Holds::path_changed() const {
  if (path_changed_) path_changed_();
}

}  // namespace manager::wireguard
