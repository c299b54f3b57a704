// The session stand-in's sources: "sessions.json" in the platform folder,
// or without it the utmp login records. The first byte picks which the rest
// becomes. A listing fails with a reason or lists sessions whose user and
// domain can each be asked for.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "manager/src/platform/linux/session_file.hpp"
#include "scratch_file.hpp"

namespace {

namespace platform = manager::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& folder = fuzz::scratch();
  folder.clear();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const bool json = (data[0] & 1) == 0;
  platform::SessionFileOptions options{
      .sessions_file = folder.path() / platform::kSessionsFile,
      .utmp_file = folder.path() / "utmp",
      .host_name = [] { return std::optional<std::string>("HOST"); },
  };
  folder.write(json ? platform::kSessionsFile : "utmp", rest);
  const auto source = platform::make_file_session_source(options);

  auto sessions = source->enumerate();
  if (!sessions) {
    check(!sessions.error().message().empty());
    return 0;
  }
  for (const auto& session : *sessions) {
    auto user = source->query(session.id, platform::SessionInfoClass::UserName);
    auto domain = source->query(session.id, platform::SessionInfoClass::DomainName);
    check(user && domain);
  }
  return 0;
}
