/*
 * Maps each registry hive to its full Windows root key name, as a view of a string literal that
 * stays valid for the whole run.
 */
#include "manager/src/platform/registry.hpp"

namespace manager::platform {

std::string_view hive_name(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegistryHive::CurrentConfig: return "HKEY_CURRENT_CONFIG";
    case RegistryHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryHive::Users: return "HKEY_USERS";
  }
  // Reached only by a value outside the listed hives.
  return "HKEY_LOCAL_MACHINE";
}

}  // namespace manager::platform
