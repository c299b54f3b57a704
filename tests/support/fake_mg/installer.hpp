#pragma once
// The self-update's download on the fake service: the agent fetches
// "https://" + upgrade_url + "/windows/Installer.msi", so with `upgrade_url`
// set to "127.0.0.1:PORT" it gets `bytes` (at another `path`: the target of
// a redirect, or a path prefix in `upgrade_url`).

#include <string>
#include <string_view>
#include <utility>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

inline constexpr std::string_view kInstallerPath = "/windows/Installer.msi";

inline void serve_installer(FakeMg& server, std::string bytes, int status = 200,
                            std::string_view path = kInstallerPath) {
  server.on("GET", std::string(path), Reply::text(std::move(bytes), status, "application/x-msi"));
}

}  // namespace fake_mg
