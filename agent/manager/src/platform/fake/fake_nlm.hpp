#pragma once
// A scripted Network List Manager for tests: networks with their adapters
// and connectivity bits, a failure at any call, and a record of the batches
// asked for and the names set.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/nlm.hpp"

namespace manager::platform::testing {

class FakeNlm {
 public:
  FakeNlm();
  struct NetworkSpec {
    Guid id;
    Guid adapter;
    std::string name;
    std::uint32_t connectivity = 0;
  };

  // Calls that can be made to fail, by name: "create", "network_connections",
  // "next", "adapter_id", "network", "network_id", "get_network", "set_name",
  // "connectivity". `nth` counts calls of that name from 1 (0: every call).
  void fail(const std::string& call, std::uint32_t hresult, int nth = 0);

  void add_network(NetworkSpec spec);

  // The number of connections each `next` returned, in order.
  std::vector<std::size_t> batches() const;
  std::optional<std::string> name_of(const Guid& id) const;
  // Objects obtained and not yet released.
  int live_objects() const;

  NlmFactory factory();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace manager::platform::testing
