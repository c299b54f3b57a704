#pragma once
// The logouts whose session row could not be deleted yet (a full disk, a
// damaged database). The user is signed out all the same, and stays so: the
// deletion is due, kept in memory and as an empty file beside the database
// ("logout-due." and the user id in hexadecimal), which takes a directory
// entry but no data, so that it can still be made when the database cannot
// write. The deletion is tried again before every later statement of the
// storage handle and at the next start, before any session is read; while
// it is due, the row is never taken for a session.
//
// A file system that takes no new file at all (no free inodes, a quota)
// still renames one: a spare mark is made at start and renamed into the
// mark when the mark cannot be made, and made again afterwards. A logout
// whose mark could not be made either way lasts only as long as this run
// (`final` says so); the mark is tried again with the deletion.
//
// Like the connection, it is used only under the storage lock.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

class LogoutsDue {
 public:
  // `dir`: where the marks are kept; none for a database that ends with the
  // process (nothing of it outlives the run).
  explicit LogoutsDue(std::optional<std::filesystem::path> dir = std::nullopt);

  // The logouts that runs before left due in `dir`.
  static LogoutsDue read(const std::filesystem::path& dir);

  bool empty() const { return uids_.empty(); }
  bool contains(std::string_view uid) const { return uids_.contains(uid); }
  // Whether the logout of `uid` outlives this run: its row is gone, or the
  // deletion is marked due where the next start finds it.
  bool final(std::string_view uid) const { return !unmarked_.contains(uid); }

  // "DELETE FROM session WHERE uid = ?1"; a failure is logged under
  // "delete_session" and leaves the deletion due. Whether the row is gone.
  bool delete_session(Connection& connection, std::string_view uid);

  // Runs every due deletion again; those that succeed are no longer due.
  void retry(Connection& connection);

  // The row of `uid` holds a session signed in after the logout: nothing of
  // it is due any more.
  void forget(std::string_view uid);

 private:
  bool run_deletion(Connection& connection, std::string_view uid) const;
  // Whether the mark stands; `quiet` when it was tried before.
  bool keep_mark(std::string_view uid, bool quiet) const;
  void remove_mark(std::string_view uid) const;
  void make_spare() const;

  std::optional<std::filesystem::path> dir_;
  std::set<std::string, std::less<>> uids_;
  // The due deletions whose mark could not be made.
  std::set<std::string, std::less<>> unmarked_;
};

}  // namespace manager::storage
