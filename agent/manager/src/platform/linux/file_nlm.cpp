/*
 * Builds a network list from a JSON file and the machine's live interfaces. Each call of the
 * factory's function runs `load` and puts the result in a `State` that the manager, its
 * connections and its networks share, so a rename through one object shows in the others. The
 * networks hold an id, not a pointer, and look their entry up under the mutex. Entries made for
 * unlisted interfaces stay in memory until a rename, when `save` writes them to the file.
 */
#include "manager/src/platform/linux/file_nlm.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/json/json.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace file_nlm {

// A network as the file holds it, with ids as text; `load` turns it into an `Entry` and `save`
// turns it back. An absent description or domain type becomes "" or 0 in the entry, so the next
// save writes these out, while an absent connectivity stays absent.
struct NetworkRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> domain_type;
  std::optional<std::uint32_t> connectivity;
  std::vector<std::string> adapter_ids;
};
BOOST_DESCRIBE_STRUCT(NetworkRecord, (), (id, name, description, domain_type, connectivity, adapter_ids))

struct NetworkRecordJson : base::json::RecordTraits {
  static constexpr std::array fields{
      base::json::Field{.name = "description", .flags = base::json::kSkipIfNone},
      base::json::Field{.name = "domain_type", .flags = base::json::kSkipIfNone},
      base::json::Field{.name = "connectivity", .flags = base::json::kSkipIfNone},
      base::json::Field{.name = "adapter_ids", .flags = base::json::kDefault},
  };
};
NetworkRecordJson json_record(std::type_identity<NetworkRecord>);

// The top level of the file: an object with the key `networks`.
struct FileRecord {
  std::vector<NetworkRecord> networks;
};
BOOST_DESCRIBE_STRUCT(FileRecord, (), (networks))

}  // namespace file_nlm

namespace {

// E_FAIL and E_INVALIDARG, the stand-in's failures.
constexpr std::uint32_t kEFail = 0x80004005;
constexpr std::uint32_t kEInvalidArg = 0x80070057;

struct Entry {
  Guid id;
  std::string name;
  std::string description;
  std::uint32_t domain_type = 0;
  std::optional<std::uint32_t> connectivity;  // none: live
  std::vector<Guid> adapters;
  bool listed = false;  // in the file (else made for a live interface)
};

// Lives as long as any object that shares it. `mutex` guards `entries`; `file` is set before the
// state is shared and does not change afterwards.
struct State {
  std::filesystem::path file;
  std::mutex mutex;
  std::vector<Entry> entries;
};

// Works in two passes: the first enters the interfaces other than loopback as false, the second
// sets true for those that qualify. An idle interface thus stays in the map, which `is_gone` needs
// to tell idle from gone. If `getifaddrs` fails, all stay false.
std::map<unsigned, bool> live_interfaces() {
  std::map<unsigned, bool> up;  // ifindex -> up, running and holding an IPv4 address
  for (const auto& link : netlink::list_interfaces()) {
    const auto flags = netlink::link_flags(static_cast<int>(link.index));
    if (!flags || (*flags & IFF_LOOPBACK) != 0) continue;
    up[link.index] = false;
  }
  ifaddrs* addresses = nullptr;
  if (::getifaddrs(&addresses) == 0) {
    for (const ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
      const unsigned index = ::if_nametoindex(a->ifa_name);
      // Looked up rather than inserted, so that loopback, left out by the first pass, does not
      // come back in.
      if (auto it = up.find(index); it != up.end()) it->second = true;
    }
    ::freeifaddrs(addresses);
  }
  return up;
}

// One live adapter is enough. An id that maps to no interface index is skipped, and the result is
// 0 when none is live.
std::uint32_t live_connectivity(const std::vector<Guid>& adapters) {
  const auto live = live_interfaces();
  for (const auto& adapter : adapters) {
    const auto luid = luid_from_guid(adapter);
    const auto index = luid ? ifindex_from_luid(*luid) : std::nullopt;
    if (!index) continue;
    if (auto it = live.find(*index); it != live.end() && it->second) return kNlmConnectivityIpv4Internet;
  }
  return 0;
}

// The network id made for an interface that no listed network claims.
Guid network_id_for(const Guid& adapter) {
  // Flipping one bit gives an id that differs from the adapter's yet is the same on each load: a
  // last byte of 0x05 becomes 0x85.
  Guid id = adapter;
  id.data4[7] ^= 0x80;
  return id;
}

// An adapter id that names an interface of this machine that no longer
// exists (ids made elsewhere name none and stay).
bool is_gone(const Guid& adapter, const std::map<unsigned, bool>& interfaces) {
  const auto luid = luid_from_guid(adapter);
  const auto index = luid ? ifindex_from_luid(*luid) : std::nullopt;
  return index && !interfaces.contains(*index);
}

// Takes the networks of the file first, then adds one for each interface that none of them claims.
// One invalid id fails the whole load, so a partial list cannot later be saved over the file.
base::Result<std::vector<Entry>, OsError> load(const std::filesystem::path& file) {
  const auto interfaces = live_interfaces();
  std::vector<Entry> entries;
  auto bytes = read_whole_file(file);
  // A file that was not found means no listed networks. Other failures are reported, since taking
  // them for an empty list would let a later save overwrite what the file holds.
  if (!bytes && !(bytes.error().error.code == OsError::kFileNotFound && !bytes.error().opened)) {
    return base::unexpected(OsError(kEFail, "Unable to read " + file.string() + ": " + bytes.error().message()));
  }
  if (bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto record = base::json::from_text<file_nlm::FileRecord>(text);
    if (!record) return base::unexpected(OsError(kEInvalidArg, file.string() + ": " + record.error().message()));
    for (auto& network : record->networks) {
      Entry entry;
      const auto id = Guid::parse(network.id);
      if (!id) return base::unexpected(OsError(kEInvalidArg, file.string() + ": invalid network id " + network.id));
      entry.id = *id;
      entry.name = std::move(network.name);
      entry.description = network.description.value_or("");
      entry.domain_type = network.domain_type.value_or(0);
      entry.connectivity = network.connectivity;
      for (const auto& text_id : network.adapter_ids) {
        const auto adapter = Guid::parse(text_id);
        if (!adapter) return base::unexpected(OsError(kEInvalidArg, file.string() + ": invalid adapter id " + text_id));
        // An interface of this machine that is gone takes its network with
        // it (every tunnel comes up as a new interface, and would leave one
        // more network behind each time).
        if (is_gone(*adapter, interfaces)) continue;
        entry.adapters.push_back(*adapter);
      }
      // Dropped when it named adapters and all are gone: with two ids and one gone, it stays with
      // the other. A network that named none is kept. As `save` writes just the entries held, a
      // dropped network leaves the file at the next save.
      if (!network.adapter_ids.empty() && entry.adapters.empty()) continue;
      entry.listed = true;
      entries.push_back(std::move(entry));
    }
  }
  for (const auto& [index, live] : interfaces) {
    const Guid adapter = guid_from_luid(luid_from_ifindex(index));
    // Without this check an interface of a listed network would show up a second time under a made
    // id.
    const bool claimed = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return std::find(e.adapters.begin(), e.adapters.end(), adapter) != e.adapters.end();
    });
    if (claimed) continue;
    char name[IF_NAMESIZE] = {};
    // The interface may have vanished since it was listed; it then has no name and gets no
    // network.
    if (::if_indextoname(index, name) == nullptr) continue;
    Entry entry;
    entry.id = network_id_for(adapter);
    entry.name = name;
    // `listed` stays false and `connectivity` empty, so this network is not saved and reports its
    // live state.
    entry.adapters = {adapter};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Rewrites the whole file from the entries. The caller must hold the mutex. Success is a default
// `OsError`, which `set_name` recognises by its code 0.
OsError save(State& state) {
  file_nlm::FileRecord record;
  for (const auto& entry : state.entries) {
    // Left out because the next load makes such a network again, with the same id for the same
    // adapter.
    if (!entry.listed) continue;
    file_nlm::NetworkRecord network{.id = entry.id.to_string(),
                                    .name = entry.name,
                                    .description = entry.description,
                                    .domain_type = entry.domain_type,
                                    .connectivity = entry.connectivity,
                                    .adapter_ids = {}};
    for (const auto& adapter : entry.adapters) network.adapter_ids.push_back(adapter.to_string());
    record.networks.push_back(std::move(network));
  }
  const std::string text = base::json::to_text(record);
  if (auto made = ensure_private_directory(state.file.parent_path()); !made) return made.error();
  if (auto written = replace_file_private(state.file, std::as_bytes(std::span(text))); !written) {
    return written.error().error;
  }
  return {};
}

class FileNetwork final : public Network {
 public:
  FileNetwork(std::shared_ptr<State> state, Guid id) : state_(std::move(state)), id_(id) {}

  // Answered from the object itself, so it needs neither the lock nor an entry.
  NlmResult<Guid> network_id() override { return id_; }
  NlmResult<std::string> name() override {
    return with_entry<std::string>([](Entry& e) { return e.name; });
  }
  NlmResult<std::string> description() override {
    return with_entry<std::string>([](Entry& e) { return e.description; });
  }
  NlmResult<std::uint32_t> domain_type() override {
    return with_entry<std::uint32_t>([](Entry& e) { return e.domain_type; });
  }
  NlmResult<std::uint32_t> connectivity() override {
    // Copied out under the lock and used after it, so that asking the system for its interfaces
    // does not hold up other callers.
    std::vector<Guid> adapters;
    std::optional<std::uint32_t> fixed;
    {
      std::lock_guard lock(state_->mutex);
      Entry* e = find();
      if (e == nullptr) return base::unexpected(OsError(kEInvalidArg, "network not found"));
      fixed = e->connectivity;
      adapters = e->adapters;
    }
    // A stored value wins even when it is 0, since the test is for presence; without one the
    // adapters decide.
    return fixed ? *fixed : live_connectivity(adapters);
  }
  NlmResult<void> set_name(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    Entry* e = find();
    if (e == nullptr) return base::unexpected(OsError(kEInvalidArg, "network not found"));
    e->name = name;
    // Turns a made network into a listed one; otherwise `save` would skip it and the next load
    // would bring the interface's name back. Its adapter id is saved too, so the interface is then
    // claimed.
    e->listed = true;
    if (const OsError error = save(*state_); error.code != 0) return base::unexpected(error);
    return {};
  }

 private:
  // The caller must hold the mutex for as long as it uses the pointer, which points into
  // `entries`.
  Entry* find() {
    for (auto& e : state_->entries) {
      if (e.id == id_) return &e;
    }
    return nullptr;
  }
  // Runs `f` under the lock and returns its result by value. `f` must not lock the mutex again, as
  // it is not recursive.
  template <class T, class F>
  NlmResult<T> with_entry(F f) {
    std::lock_guard lock(state_->mutex);
    Entry* e = find();
    if (e == nullptr) return base::unexpected(OsError(kEInvalidArg, "network not found"));
    return f(*e);
  }

  std::shared_ptr<State> state_;
  Guid id_;
};

class FileConnection final : public NetworkConnection {
 public:
  FileConnection(std::shared_ptr<State> state, Guid adapter, Guid network)
      : state_(std::move(state)), adapter_(adapter), network_(network) {}
  NlmResult<Guid> adapter_id() override { return adapter_; }
  NlmResult<std::unique_ptr<Network>> network() override {
    return std::unique_ptr<Network>(std::make_unique<FileNetwork>(state_, network_));
  }

 private:
  std::shared_ptr<State> state_;
  Guid adapter_, network_;
};

// Walks the pairs of adapter and network id taken at construction, one for each adapter of a
// network. A network without adapters has no pair and is reached through `get_network` alone.
class FileConnections final : public NetworkConnections {
 public:
  explicit FileConnections(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->entries) {
      for (const auto& adapter : e.adapters) pairs_.emplace_back(adapter, e.id);
    }
  }
  // Gives at most `count` connections and moves on. With three pairs, repeated calls for two give
  // 2, then 1, then an empty vector, which marks the end.
  NlmResult<std::vector<std::unique_ptr<NetworkConnection>>> next(std::size_t count) override {
    std::vector<std::unique_ptr<NetworkConnection>> out;
    while (out.size() < count && at_ < pairs_.size()) {
      out.push_back(std::make_unique<FileConnection>(state_, pairs_[at_].first, pairs_[at_].second));
      ++at_;
    }
    return out;
  }

 private:
  std::shared_ptr<State> state_;
  std::vector<std::pair<Guid, Guid>> pairs_;
  std::size_t at_ = 0;
};

class FileNetworkListManager final : public NetworkListManager {
 public:
  explicit FileNetworkListManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  NlmResult<std::unique_ptr<NetworkConnections>> network_connections() override {
    return std::unique_ptr<NetworkConnections>(std::make_unique<FileConnections>(state_));
  }
  // Looks the id up before making the object, so an unknown id fails here and not at the first
  // question to the network.
  NlmResult<std::unique_ptr<Network>> get_network(const Guid& id) override {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->entries) {
      if (e.id == id) return std::unique_ptr<Network>(std::make_unique<FileNetwork>(state_, id));
    }
    return base::unexpected(OsError::of(OsError::kElementNotFound));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// The file is read when the returned function is called, not here. Each call loads it anew into a
// `State` of its own, so managers from separate calls share changes only through the file.
NlmFactory file_nlm_factory(std::filesystem::path platform_dir) {
  return [file = platform_dir / kNetworkListFile]() -> NlmResult<std::unique_ptr<NetworkListManager>> {
    auto entries = load(file);
    if (!entries) return base::unexpected(std::move(entries.error()));
    auto state = std::make_shared<State>();
    state->file = file;
    state->entries = std::move(*entries);
    return std::unique_ptr<NetworkListManager>(std::make_unique<FileNetworkListManager>(std::move(state)));
  };
}

}  // namespace manager::platform
