#include "base/log/clean_up.hpp"

#include <cstdint>
#include <memory>

namespace base::log {

namespace {

constexpr std::string_view kLogNamePart = "agent.log";

bool is_candidate(const DirectoryEntry& entry, std::chrono::system_clock::time_point now) {
  if (!entry.type || !entry.created) return false;
  if (*entry.created > now) return false;
  if (*entry.type != EntryType::Regular) return false;
  if (!is_valid_utf8(entry.name)) return false;
  if (entry.name.find(kLogNamePart) == std::string::npos) return false;
  return now - *entry.created > kLogMaxAge;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    std::uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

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
