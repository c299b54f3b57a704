#pragma once
// Starting the tray application in a signed-in user's session, as that user:
// the session of the SID (or, without a SID, the first active one), the
// user's own identity and environment, the service's own folder as working
// directory, and the command line "<tray> --silent".
//
// On Linux the tray is the program "Marrowgate Agent" beside the service's
// executable; it is started as the session's passwd account (supplementary
// groups, group and user set, each checked), with a fresh environment of
// that account, and with no descriptor of the agent but standard input and
// output on /dev/null. It is not the agent's child: it outlives the agent.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/platform/platform_error.hpp"
#include "manager/src/platform/sessions.hpp"
#include "manager/src/platform/user.hpp"

namespace manager::platform {

inline constexpr std::string_view kTrayFileName = "Marrowgate Agent";
inline constexpr std::string_view kTraySilentArgument = "--silent";

class TrayLauncher {
 public:
  virtual ~TrayLauncher() = default;
  // Starts the tray in the session of `sid` (none: the first active
  // session). Errors: the session walk's; Other "Provided SID does not have
  // an active session", "Unable to determine current exe", "dir to str"; an
  // OsError of the launch itself, ERROR_PRIVILEGE_NOT_HELD (as HRESULT
  // 0x80070522) when the agent may not take the user's identity. Blocks.
  virtual base::Result<void, PlatformError> launch(std::optional<std::string> sid) = 0;
};

struct TrayLaunchOptions {
  base::Required<std::shared_ptr<const SessionSource>> sessions;
  base::Required<std::shared_ptr<const Accounts>> accounts;
  // The tray's absolute path; empty: kTrayFileName beside the running
  // executable.
  std::filesystem::path program{};
};

std::shared_ptr<TrayLauncher> make_tray_launcher(TrayLaunchOptions options);

}  // namespace manager::platform
