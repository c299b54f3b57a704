#include "base/log/clean_up.hpp"

#include <memory>

#include "base/codec/utf.hpp"

namespace base::log {

namespace {

constexpr std::string_view kLogNamePart = "agent.log";

bool is_candidate(const DirectoryEntry& entry, std::chrono::system_clock::time_point now) {
  if (!entry.type || !entry.created) return false;
  if (*entry.created > now) return false;
  if (*entry.type != EntryType::Regular) return false;
  if (!codec::is_utf8(entry.name)) return false;
  if (entry.name.find(kLogNamePart) == std::string::npos) return false;
  return now - *entry.created > kLogMaxAge;
}

}  // namespace

base::Result<void, LogError> clean_up_old_logs(const std::filesystem::path& log_dir) {
  return clean_up_old_logs(log_dir, CleanUpHooks{});
}

base::Result<void, LogError> clean_up_old_logs(const std::filesystem::path& log_dir,
                                               const CleanUpHooks& hooks) {
  std::unique_ptr<LogDirectory> system;
  LogDirectory* directory = hooks.directory;
  if (directory == nullptr) {
    system = system_log_directory();
    directory = system.get();
  }
  auto entries = directory->list(log_dir);
  if (!entries) {
    return std::unexpected(LogError(LogError::Kind::ListLogDirectory, std::move(entries.error())));
  }
  const auto now = hooks.now ? hooks.now() : std::chrono::system_clock::now();
  for (const auto& entry : *entries) {
    if (!is_candidate(entry, now)) continue;
    const auto path = log_dir / entry.name;
    auto remove = [directory, &path] { (void)directory->remove(path); };
    if (hooks.run_blocking) {
      hooks.run_blocking(remove);
    } else {
      remove();
    }
  }
  return {};
}

}  // namespace base::log
