/*
 * Lists the log directory once, tests each entry against a single reading of the clock and removes
 * those that are too old. An entry's age comes from its creation time or, failing that, from the
 * date parsed out of its name. A failed listing ends the work with an error, while the result of a
 * removal is dropped, so one stubborn file does not keep the others. Removals go one at a time
 * through the caller's runner if there is one.
 */
#include "base/log/clean_up.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "base/codec/utf.hpp"

namespace base::log {

namespace {

constexpr std::string_view kLogNamePart = "agent.log";
constexpr std::string_view kDailyPrefix = "agent.log.";

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The start (00:00 UTC) of the day a daily file's name ends in:
// "agent.log.2024-06-01".
std::optional<std::chrono::system_clock::time_point> day_in_name(std::string_view name) {
  // The last match counts and the date must fill the rest of the name: "old-agent.log.2024-01-01"
  // has a day, "agent.log.2024-01-01.gz" has none.
  const auto at = name.rfind(kDailyPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view date = name.substr(at + kDailyPrefix.size());
  // The length is tested first, which keeps the indexing and the `substr` calls below in range.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view year = date.substr(0, 4);
  const std::string_view month = date.substr(5, 2);
  const std::string_view day = date.substr(8, 2);
  if (!is_digits(year) || !is_digits(month) || !is_digits(day)) return std::nullopt;
  const auto number = [](std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(number(year)),
                                        std::chrono::month(static_cast<unsigned>(number(month))),
                                        std::chrono::day(static_cast<unsigned>(number(day)))};
  // Without this check 2024-02-30 would convert to 1 March instead of being refused.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

bool is_candidate(const DirectoryEntry& entry, std::chrono::system_clock::time_point now) {
  if (!entry.type) return false;
  // File systems without a creation time leave the date a daily file is named
  // after; a file with neither is kept.
  const auto created = entry.created ? entry.created : day_in_name(entry.name);
  if (!created) return false;
  if (*created > now) return false;
  if (*entry.type != EntryType::Regular) return false;
  if (!codec::is_utf8(entry.name)) return false;
  if (entry.name.find(kLogNamePart) == std::string::npos) return false;
  // Exactly seven days is still kept. The comparison does not round to seconds, so the smallest
  // excess is enough.
  return now - *created > kLogMaxAge;
}

}  // namespace

base::Result<void, LogError> clean_up_old_logs(const std::filesystem::path& log_dir,
                                               const CleanUpHooks& hooks) {
  LogDirectory* directory = &hooks.directory;
  auto entries = directory->list(log_dir);
  if (!entries) {
    return std::unexpected(LogError(LogError::Kind::ListLogDirectory, std::move(entries.error())));
  }
  const auto now = hooks.now();
  for (const auto& entry : *entries) {
    if (!is_candidate(entry, now)) continue;
    const auto path = log_dir / entry.name;
    // `path` is captured by reference and lives for one turn of the loop, so the runner must
    // finish the work before it returns.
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
