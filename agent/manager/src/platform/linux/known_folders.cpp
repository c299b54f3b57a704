/*
 * Decides where the agent's base directory lies, from environment variables with a fixed fallback,
 * and finds the running executable through /proc. Nothing is created or checked on disk here;
 * folder_path only tidies the text of a path. FolderError carries the reason a folder was refused
 * and builds its message from the parts added along the way.
 */
#include "manager/src/platform/known_folders.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace manager::platform {

namespace {

constexpr const char* kBaseDirVariable = "MARROWGATE_BASE_DIR";
constexpr const char* kDirName = "Marrowgate";
constexpr const char* kFallbackParent = "/var/lib";

// A variable that is set to a non-empty value.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// Relative values are ignored, as the folder must not depend on the current
// directory of whoever starts the agent.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  auto path = env_path(name);
  if (path && !path->is_absolute()) return std::nullopt;
  return path;
}

// A relative XDG_STATE_HOME counts as unset, so HOME is tried next.
std::optional<std::filesystem::path> local_app_data() {
  if (auto state = absolute_env_path("XDG_STATE_HOME")) return state;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "state";
  return std::nullopt;
}

}  // namespace

FolderError::FolderError(Kind kind, std::string subject, std::filesystem::path path, std::optional<OsError> cause)
    : kind_(kind), subject_(std::move(subject)), path_(std::move(path)) {
  if (cause) cause_ = base::Error(cause->message());
}

// Both this and on_the_way_at work on a temporary and return a reference to it, so the result must
// be moved into an object within the same expression.
FolderError&& FolderError::from_variable(std::string variable) && {
  variable_ = std::move(variable);
  return std::move(*this);
}

FolderError&& FolderError::on_the_way_at(std::filesystem::path at) && {
  // `at_` stays empty when the fault lies with the folder itself; message() takes a non-empty one
  // to mean a folder above it.
  if (at != path_) at_ = std::move(at);
  return std::move(*this);
}

std::string FolderError::message() const {
  const std::string path = path_.string();
  // These two kinds have a wording of their own and return here; the rest share the sentence built
  // below.
  switch (kind_) {
    case Kind::NotAbsolute: return fmt::format("{} is not an absolute path: '{}'", subject_, path);
    case Kind::InUse: return fmt::format("another agent uses {}", path);
    default: break;
  }
  const bool on_the_way = !at_.empty();
  std::string_view fault;
  switch (kind_) {
    case Kind::Unusable: fault = "cannot be used"; break;
    case Kind::NotADirectory: fault = "is not a directory"; break;
    case Kind::NotOwned: fault = on_the_way ? "is not owned by root or this account" : "is not owned by this account"; break;
    case Kind::OpenToOthers: fault = "is writable by group or others"; break;
    case Kind::SymbolicLink: fault = "is a symbolic link"; break;
    case Kind::NotAbsolute:
    case Kind::InUse: break;
  }
  std::string text = fmt::format("The {} '{}'", subject_, path);
  if (!variable_.empty()) text += fmt::format(" (from {})", variable_);
  if (on_the_way) return fmt::format("{} cannot be trusted: '{}' on the way to it {}", text, at_.string(), fault);
  return fmt::format("{} {}", text, fault);
}

// Resolves "." and ".." by text alone, without following links: "/srv/own/link/.." becomes
// "/srv/own". Normalising leaves a trailing slash there, seen as an empty last part, which the
// loop drops so that equal folders compare equal. A relative path comes back unchanged.
std::filesystem::path folder_path(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return dir;
  const std::filesystem::path lexical = dir.lexically_normal();
  std::filesystem::path folder = lexical.root_path();
  for (const auto& part : lexical.relative_path()) {
    if (!part.empty()) folder /= part;
  }
  return folder;
}

// Must try the variables in the same order as base_directory(), or messages would blame the wrong
// one. An empty result means the fallback under /var/lib applies.
std::string base_directory_variable() {
  if (env_path(kBaseDirVariable)) return kBaseDirVariable;
  for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
    if (absolute_env_path(name)) return name;
  }
  return {};
}

base::Result<std::filesystem::path, FolderError> base_directory() {
  if (auto overridden = env_path(kBaseDirVariable)) {
    // Whoever starts the agent must not decide, through its own current
    // directory, where the key and the database go.
    if (!overridden->is_absolute()) {
      return base::unexpected(FolderError(FolderError::Kind::NotAbsolute, kBaseDirVariable, *overridden));
    }
    return folder_path(*overridden);
  }
  // With only HOME=/home/u set, this gives /home/u/.local/state/Marrowgate.
  if (auto folder = local_app_data()) return folder_path(*folder / kDirName);
  return std::filesystem::path(kFallbackParent) / kDirName;
}

base::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running program, so the result depends neither on
  // argv[0] nor on the current directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("unable to find the executable's path", base::Error(ec.message()));
  return path;
}

base::Result<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return path->parent_path();
}

}  // namespace manager::platform
