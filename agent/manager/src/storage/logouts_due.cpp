/*
 * Deletes the session row at logout and keeps a deletion that failed due until it succeeds. The
 * user id goes into a set in memory and into the name of an empty mark file, which `read` turns
 * back into the set at the next start. `retry` runs the deletion first and removes the mark only
 * after it worked, so a stop in between repeats a deletion rather than losing one. Ids whose mark
 * could not be made are held in a second set, always a part of the first, and `retry` tries their
 * marks again. Errors of the file system are logged, and the work goes on.
 */
#include "manager/src/storage/logouts_due.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/db.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage::logouts_due";
constexpr std::string_view kDeleteSession = "DELETE FROM session WHERE uid = ?1";
constexpr std::string_view kMarkPrefix = "logout-due.";
// Not a mark's name: none holds a '-' after the prefix's dot.
constexpr std::string_view kSpareName = "logout-due-spare";

// In hexadecimal, whatever the user id holds, the mark's name is a plain
// file name of this folder.
std::string mark_name(std::string_view uid) { return std::string(kMarkPrefix) + base::codec::hex_encode(uid); }

// The reverse of mark_name: "logout-due.61" gives the user id "a", while "logout-due.4A" gives
// nothing because of its capital. The spare fails at the prefix, having a '-' where a mark has the
// '.'.
std::optional<std::string> uid_of_mark(std::string_view name) {
  if (!name.starts_with(kMarkPrefix)) return std::nullopt;
  name.remove_prefix(kMarkPrefix.size());
  // Lower case only: a mark has one name, the one mark_name gives.
  const auto uid = base::codec::hex_decode(name, base::codec::HexCase::LowerOnly);
  if (name.empty() || !uid) return std::nullopt;
  return std::string(uid->begin(), uid->end());
}

}  // namespace

LogoutsDue::LogoutsDue(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

LogoutsDue LogoutsDue::read(const std::filesystem::path& dir) {
  LogoutsDue due(dir);
  std::error_code error;
  // A directory that cannot be opened sets `error` and ends the loop at once. If reading fails
  // halfway, the marks found so far stay due.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (auto uid = uid_of_mark(it->path().filename().string())) due.uids_.insert(std::move(*uid));
  }
  if (error) MG_ERROR("Unable to read the logouts due in '{}': {}", dir.string(), error.message());
  due.make_spare();
  return due;
}

bool LogoutsDue::delete_session(Connection& connection, std::string_view uid) {
  auto deleted = connection.execute(kDeleteSession, uid);
  if (deleted) {
    // An earlier logout of the same user may have left a mark. If it stayed, the next start would
    // delete the session of a later sign-in.
    forget(uid);
    return true;
  }
  log_db_error(deleted, "delete_session");
  // The id is due in memory before the mark is tried, so that the row is not taken for a session
  // in this run even if no file can be made.
  uids_.emplace(uid);
  if (!keep_mark(uid, false)) unmarked_.emplace(uid);
  return false;
}

void LogoutsDue::retry(Connection& connection) {
  for (auto it = uids_.begin(); it != uids_.end();) {
    if (!run_deletion(connection, *it)) {
      // The mark is tried again only for an id that has none yet, and quietly, since the first
      // failure was already logged.
      if (const auto unmarked = unmarked_.find(*it); unmarked != unmarked_.end() && keep_mark(*it, true)) {
        MG_INFO("The logout of {} is final again: its deletion is marked due", *it);
        unmarked_.erase(unmarked);
      }
      ++it;
      continue;
    }
    MG_INFO("Deleted the session of {}, whose logout was due", *it);
    // The mark and the entry in `unmarked_` are found through *it, so both go before the erase,
    // which destroys that string and returns the next position.
    remove_mark(*it);
    if (const auto unmarked = unmarked_.find(*it); unmarked != unmarked_.end()) unmarked_.erase(unmarked);
    it = uids_.erase(it);
  }
}

void LogoutsDue::forget(std::string_view uid) {
  const auto found = uids_.find(uid);
  // For a user with nothing due this returns before the file system is touched.
  if (found == uids_.end()) return;
  remove_mark(uid);
  uids_.erase(found);
  if (const auto unmarked = unmarked_.find(uid); unmarked != unmarked_.end()) unmarked_.erase(unmarked);
}

bool LogoutsDue::run_deletion(Connection& connection, std::string_view uid) const {
  auto deleted = connection.execute(kDeleteSession, uid);
  if (!deleted) MG_DEBUG("The session of {} is still to be deleted: {}", uid, deleted.error().message());
  return deleted.has_value();
}

bool LogoutsDue::keep_mark(std::string_view uid, bool quiet) const {
  // With no directory the mark counts as kept, so the id does not enter `unmarked_` and `final`
  // stays true.
  if (!dir_) return true;
  const auto mark = *dir_ / mark_name(uid);
  auto kept = platform::ensure_private_file(mark);
  if (kept) return true;
  // A rename takes no new inode: the spare becomes the mark, and another
  // spare is made for the next logout while the file system allows.
  if (platform::rename_no_replace(*dir_ / kSpareName, mark)) {
    MG_WARN("The logout of {} is marked due with the spare mark: {}", uid, kept.error().message());
    // The mark stands already, so a failure to make the next spare is a warning and does not
    // change the result.
    make_spare();
    return true;
  }
  if (!quiet) {
    MG_ERROR("Unable to keep the logout of {} due beyond this run in '{}': {}", uid, mark.string(),
             kept.error().message());
  }
  return false;
}

void LogoutsDue::make_spare() const {
  if (!dir_) return;
  const auto spare = *dir_ / kSpareName;
  if (auto made = platform::ensure_private_file(spare); !made) {
    MG_WARN("Unable to make '{}' (a logout is then marked due only while new files can be made): {}", spare.string(),
            made.error().message());
  }
}

void LogoutsDue::remove_mark(std::string_view uid) const {
  if (!dir_) return;
  const auto mark = *dir_ / mark_name(uid);
  std::error_code error;
  // A file that does not exist is no error for this overload, so an id whose mark was never made
  // causes no warning.
  std::filesystem::remove(mark, error);
  // Left behind, it deletes the user's session at the next start.
  if (error) MG_WARN("Unable to remove '{}': {}", mark.string(), error.message());
}

}  // namespace manager::storage
