#include "manager/src/storage/logouts_due.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/db.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage::logouts_due";
constexpr std::string_view kDeleteSession = "DELETE FROM session WHERE uid = ?1";
constexpr std::string_view kMarkPrefix = "logout-due.";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// In hexadecimal, whatever the user id holds, the mark's name is a plain
// file name of this folder.
std::string mark_name(std::string_view uid) {
  std::string name(kMarkPrefix);
  for (const char c : uid) {
    const auto byte = static_cast<unsigned char>(c);
    name += kHexDigits[byte >> 4];
    name += kHexDigits[byte & 0xf];
  }
  return name;
}

std::optional<std::string> uid_of_mark(std::string_view name) {
  if (!name.starts_with(kMarkPrefix)) return std::nullopt;
  name.remove_prefix(kMarkPrefix.size());
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  std::string uid;
  for (std::size_t i = 0; i < name.size(); i += 2) {
    const auto high = kHexDigits.find(name[i]);
    const auto low = kHexDigits.find(name[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    uid += static_cast<char>((high << 4) | low);
  }
  return uid;
}

}  // namespace

LogoutsDue::LogoutsDue(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

LogoutsDue LogoutsDue::read(const std::filesystem::path& dir) {
  LogoutsDue due(dir);
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (auto uid = uid_of_mark(it->path().filename().string())) due.uids_.insert(std::move(*uid));
  }
  if (error) MG_ERROR("Unable to read the logouts due in '{}': {}", dir.string(), error.message());
  return due;
}

bool LogoutsDue::delete_session(Connection& connection, std::string_view uid) {
  auto deleted = connection.execute(kDeleteSession, uid);
  if (deleted) {
    forget(uid);
    return true;
  }
  log_db_error(deleted, "delete_session");
  uids_.emplace(uid);
  keep_mark(uid);
  return false;
}

void LogoutsDue::retry(Connection& connection) {
  for (auto it = uids_.begin(); it != uids_.end();) {
    if (!run_deletion(connection, *it)) {
      ++it;
      continue;
    }
    MG_INFO("Deleted the session of {}, whose logout was due", *it);
    remove_mark(*it);
    it = uids_.erase(it);
  }
}

void LogoutsDue::forget(std::string_view uid) {
  const auto found = uids_.find(uid);
  if (found == uids_.end()) return;
  remove_mark(uid);
  uids_.erase(found);
}

bool LogoutsDue::run_deletion(Connection& connection, std::string_view uid) const {
  auto deleted = connection.execute(kDeleteSession, uid);
  if (!deleted) MG_DEBUG("The session of {} is still to be deleted: {}", uid, deleted.error().message());
  return deleted.has_value();
}

void LogoutsDue::keep_mark(std::string_view uid) const {
  if (!dir_) return;
  const auto mark = *dir_ / mark_name(uid);
  if (auto kept = platform::ensure_private_file(mark); !kept) {
    MG_ERROR("Unable to keep the logout of {} due beyond this run in '{}': {}", uid, mark.string(),
             kept.error().message());
  }
}

void LogoutsDue::remove_mark(std::string_view uid) const {
  if (!dir_) return;
  const auto mark = *dir_ / mark_name(uid);
  std::error_code error;
  std::filesystem::remove(mark, error);
  // Left behind, it deletes the user's session at the next start.
  if (error) MG_WARN("Unable to remove '{}': {}", mark.string(), error.message());
}

}  // namespace manager::storage
