#pragma once
// Where the agent keeps its files and where its executable lies.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// Why one of the agent's folders cannot be used.
class FolderError {
 public:
  enum class Kind {
    NotAbsolute,    // a variable names a relative path
    Unusable,       // the folder cannot be created or examined
    NotADirectory,  // something else stands at its path
    NotOwned,       // another account owns it
    OpenToOthers,   // group or others may write to it
  };

  // `subject`: the variable's name for NotAbsolute, else what the folder is
  // ("base directory", "platform folder").
  FolderError(Kind kind, std::string subject, std::filesystem::path path, std::optional<OsError> cause = {});

  Kind kind() const { return kind_; }
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  Kind kind_;
  std::string subject_;
  std::filesystem::path path_;
  std::optional<base::Error> cause_;
};

// The base directory: the database, its key, the legacy storage file and
// "logs". `MARROWGATE_BASE_DIR` replaces it when set (tests, scripts), and
// must then be absolute; otherwise the account's local application-data
// folder ($XDG_STATE_HOME, else $HOME/.local/state) followed by "Marrowgate";
// "/var/lib/Marrowgate" when neither can be found. Nothing is created here.
base::Result<std::filesystem::path, FolderError> base_directory();

// The running executable, symbolic links resolved.
base::Result<std::filesystem::path> executable_path();
// The folder that holds it ("agent.toml" and the driver library lie there).
base::Result<std::filesystem::path> executable_dir();

}  // namespace manager::platform
