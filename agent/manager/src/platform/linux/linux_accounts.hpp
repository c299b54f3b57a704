#pragma once
// The Linux accounts behind `make_accounts`, with the machine-id files and
// the host-name source replaceable for tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/user.hpp"

namespace manager::platform {

struct LinuxAccountsOptions {
  // Read in order; the first that holds a machine id is used.
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The domain of local accounts; empty: the machine's host name.
  std::function<std::optional<std::string>()> host_name;
};

std::shared_ptr<const Accounts> make_linux_accounts(LinuxAccountsOptions options = {});

}  // namespace manager::platform
