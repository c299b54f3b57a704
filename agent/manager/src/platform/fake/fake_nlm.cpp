/*
 * Plays the Network List Manager from a list of network specs that the test fills in. The factory
 * hands out a manager, the manager hands out enumerators and networks, an enumerator hands out
 * connections, and a connection hands out its network; all of them hold the same `Shared` state.
 * Calls that can be scripted take the mutex first and then ask `Shared::check` whether to fail.
 * Names and connectivity are looked up in the shared list at each call, so a rename through one
 * object shows in the others.
 */
#include "manager/src/platform/fake/fake_nlm.hpp"

#include <atomic>

namespace manager::platform::testing {

struct FakeNlm::Shared {
  mutable std::mutex mutex;
  std::vector<NetworkSpec> networks;
  std::map<std::string, std::pair<std::uint32_t, int>> failures;
  std::map<std::string, int> counts;
  std::vector<std::size_t> batches;
  // Atomic because objects are often created while the creating call holds the mutex, which is not
  // recursive, so counting cannot lock it again.
  std::atomic<int> live{0};

  // With the mutex held: the failure this call gets, if any.
  std::optional<OsError> check(const std::string& call) {
    // The call is counted before the lookup, so `nth` counts from the creation of the fake, not
    // from `fail`. With one "next" already made, an `nth` of 2 hits the following call and spares
    // the third.
    const int n = ++counts[call];
    const auto it = failures.find(call);
    if (it == failures.end() || (it->second.second != 0 && it->second.second != n)) return std::nullopt;
    return OsError::of(it->second.first);
  }
};

namespace {

using Shared = FakeNlm::Shared;
using NetworkSpec = FakeNlm::NetworkSpec;

// Counts itself among the live objects while it exists.
struct Counted {
  explicit Counted(std::shared_ptr<Shared> s) : shared(std::move(s)) { ++shared->live; }
  ~Counted() { --shared->live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::shared_ptr<Shared> shared;
};

class FakeNetwork final : public Network, Counted {
 public:
  FakeNetwork(std::shared_ptr<Shared> s, Guid id) : Counted(std::move(s)), id_(id) {}

  NlmResult<Guid> network_id() override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("network_id")) return base::unexpected(*e);
    return id_;
  }
  NlmResult<std::string> name() override {
    std::lock_guard lock(shared->mutex);
    return spec().name;
  }
  NlmResult<void> set_name(const std::string& name) override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("set_name")) return base::unexpected(*e);
    spec().name = name;
    return {};
  }
  NlmResult<std::string> description() override { return std::string(); }
  NlmResult<std::uint32_t> domain_type() override { return 0u; }
  NlmResult<std::uint32_t> connectivity() override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("connectivity")) return base::unexpected(*e);
    return spec().connectivity;
  }

 private:
  // Needs the mutex held, and the reference is good only until it is released, since `add_network`
  // can move the vector's elements. With a duplicated id the first entry wins. Specs are added but
  // not removed, so the throw marks a broken assumption, not a scripted failure.
  NetworkSpec& spec() {
    for (auto& n : shared->networks) {
      if (n.id == id_) return n;
    }
    throw std::logic_error("fake network vanished");
  }
  Guid id_;
};

class FakeConnection final : public NetworkConnection, Counted {
 public:
  FakeConnection(std::shared_ptr<Shared> s, NetworkSpec spec) : Counted(std::move(s)), spec_(std::move(spec)) {}
  NlmResult<Guid> adapter_id() override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("adapter_id")) return base::unexpected(*e);
    return spec_.adapter;
  }
  NlmResult<std::unique_ptr<Network>> network() override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("network")) return base::unexpected(*e);
    return std::unique_ptr<Network>(std::make_unique<FakeNetwork>(shared, spec_.id));
  }

 private:
  // A copy from the moment of enumeration: the adapter is answered from it, while the network
  // object looks its entry up again by id.
  NetworkSpec spec_;
};

class FakeConnections final : public NetworkConnections, Counted {
 public:
  using Counted::Counted;
  NlmResult<std::vector<std::unique_ptr<NetworkConnection>>> next(std::size_t count) override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("next")) return base::unexpected(*e);
    std::vector<std::unique_ptr<NetworkConnection>> out;
    // The bound is the current size, so a network added halfway through is still listed. Five
    // networks read with a count of 2 give batches of 2, 2, 1 and then 0; a failed call records no
    // batch.
    while (out.size() < count && at_ < shared->networks.size()) {
      out.push_back(std::make_unique<FakeConnection>(shared, shared->networks[at_++]));
    }
    shared->batches.push_back(out.size());
    return out;
  }

 private:
  std::size_t at_ = 0;
};

class FakeManager final : public NetworkListManager, Counted {
 public:
  using Counted::Counted;
  NlmResult<std::unique_ptr<NetworkConnections>> network_connections() override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("network_connections")) return base::unexpected(*e);
    return std::unique_ptr<NetworkConnections>(std::make_unique<FakeConnections>(shared));
  }
  NlmResult<std::unique_ptr<Network>> get_network(const Guid& id) override {
    std::lock_guard lock(shared->mutex);
    if (auto e = shared->check("get_network")) return base::unexpected(*e);
    for (const auto& n : shared->networks) {
      if (n.id == id) return std::unique_ptr<Network>(std::make_unique<FakeNetwork>(shared, id));
    }
    return base::unexpected(OsError::of(OsError::kElementNotFound));
  }
};

}  // namespace

FakeNlm::FakeNlm() : shared_(std::make_shared<Shared>()) {}

void FakeNlm::fail(const std::string& call, std::uint32_t hresult, int nth) {
  std::lock_guard lock(shared_->mutex);
  // A second script for the same call replaces the first, and the count of calls made so far is
  // kept.
  shared_->failures[call] = {hresult, nth};
}

void FakeNlm::add_network(NetworkSpec spec) {
  std::lock_guard lock(shared_->mutex);
  shared_->networks.push_back(std::move(spec));
}

std::vector<std::size_t> FakeNlm::batches() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->batches;
}

std::optional<std::string> FakeNlm::name_of(const Guid& id) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& n : shared_->networks) {
    if (n.id == id) return n.name;
  }
  return std::nullopt;
}

int FakeNlm::live_objects() const { return shared_->live.load(); }

NlmFactory FakeNlm::factory() {
  // The lambda shares ownership of the state, so the factory and its objects stay usable after the
  // `FakeNlm` is gone.
  return [shared = shared_]() -> NlmResult<std::unique_ptr<NetworkListManager>> {
    {
      std::lock_guard lock(shared->mutex);
      if (auto e = shared->check("create")) return base::unexpected(*e);
    }
    return std::unique_ptr<NetworkListManager>(std::make_unique<FakeManager>(shared));
  };
}

}  // namespace manager::platform::testing
