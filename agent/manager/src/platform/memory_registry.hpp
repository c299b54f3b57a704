#pragma once
// A registry held in memory: the tree that the Linux stand-in loads from its
// file, and the fake that tests fill and script. Keys and values are found
// without regard to ASCII case and enumerated in name order, as Windows does.
//
// Filled before use: changing it while keys of it are being read is not
// supported. Open keys keep their part of the tree alive.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "manager/src/platform/registry.hpp"

namespace manager::platform {

// A name with its ASCII letters in lower case: names that compare equal
// without regard to ASCII case fold to the same text.
std::string fold_ascii_case(std::string_view name);

class MemoryRegistry final : public Registry {
 public:
  struct Node;

  MemoryRegistry();
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;
  MemoryRegistry(MemoryRegistry&&) noexcept;
  MemoryRegistry& operator=(MemoryRegistry&&) noexcept;
  ~MemoryRegistry() override;

  // Creates the key and its missing parents.
  void add_key(RegistryHive hive, std::string_view path);
  // Sets (or replaces) a value, creating its key.
  void set_value(RegistryHive hive, std::string_view path, std::string_view name, RegistryValue value);

  // Scripted failures: opening the key, listing its subkeys, or reading one
  // of its values fails with `error` from now on (the key is created).
  void fail_open(RegistryHive hive, std::string_view path, OsError error);
  void fail_enumeration(RegistryHive hive, std::string_view path, OsError error);
  void fail_value(RegistryHive hive, std::string_view path, std::string_view name, OsError error);

  base::Result<std::unique_ptr<RegistryKey>, OsError> open_key(RegistryHive hive,
                                                              std::string_view path) const override;

 private:
  Node& make_key(RegistryHive hive, std::string_view path);

  std::map<RegistryHive, std::shared_ptr<Node>> roots_;
};

}  // namespace manager::platform
