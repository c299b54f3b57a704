#pragma once
// Where the agent keeps its files and where its executable lies.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// Why one of the agent's folders cannot be used: the folder itself, or a
// folder on the way to it (`at`), which anyone who could change it could use
// to put another folder in its place.
class FolderError {
 public:
  enum class Kind {
    NotAbsolute,    // a variable names a relative path
    Unusable,       // the folder cannot be created or examined
    NotADirectory,  // something else stands at its path
    NotOwned,       // another account owns it (on the way: neither root nor this account)
    OpenToOthers,   // group or others may write to it (on the way: and it is not sticky)
    SymbolicLink,   // a symbolic link stands at its path
    InUse,          // another agent holds it
  };

  // `subject`: the variable's name for NotAbsolute, else what the folder is
  // ("base directory", "platform folder").
  FolderError(Kind kind, std::string subject, std::filesystem::path path, std::optional<OsError> cause = {});

  // The variable that chose the folder, named in the message.
  FolderError&& from_variable(std::string variable) &&;
  // The folder on the way to it that is at fault.
  FolderError&& on_the_way_at(std::filesystem::path at) &&;

  Kind kind() const { return kind_; }
  // The folder on the way that is at fault; empty when it is the folder itself.
  const std::filesystem::path& at() const { return at_; }
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  Kind kind_;
  std::string subject_;
  std::filesystem::path path_;
  std::string variable_;
  std::filesystem::path at_;
  std::optional<base::Error> cause_;
};

// An absolute folder path in the one form in which it is checked and then
// used: lexically normal, without a trailing separator. "a/.." is the folder
// above "a", as a walk that follows no link takes it; the kernel would go
// through a link "a" to the folder above its target, one never checked. A
// relative path comes back as it is.
std::filesystem::path folder_path(const std::filesystem::path& dir);

// The base directory: the database, its key, the legacy storage file and
// "logs". `MARROWGATE_BASE_DIR` replaces it when set (tests, scripts), and
// must then be absolute; otherwise the account's local application-data
// folder ($XDG_STATE_HOME, else $HOME/.local/state) followed by "Marrowgate";
// "/var/lib/Marrowgate" when neither can be found. Given as `folder_path`;
// nothing is created here.
base::Result<std::filesystem::path, FolderError> base_directory();
// The variable `base_directory` took the folder from ("MARROWGATE_BASE_DIR",
// "XDG_STATE_HOME", "HOME"); empty for the fall-back.
std::string base_directory_variable();

// The running executable, symbolic links resolved.
base::Result<std::filesystem::path> executable_path();
// The folder that holds it ("agent.toml" and the driver library lie there).
base::Result<std::filesystem::path> executable_dir();

}  // namespace manager::platform
