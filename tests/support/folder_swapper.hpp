#pragma once
// Another account at work in a folder it may write to (a shared $TMPDIR),
// turning what a privileged process does there against it: each new folder
// whose name starts with a prefix is moved aside and replaced by one of the
// account's own (writable by all), and each file later closed in it (after a
// write, or after a read) is moved aside and replaced by a link to a file of
// the account's choosing. It runs in a child process until destroyed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tests::support {

class FolderSwapper {
 public:
  // When a file in a taken folder is replaced: once written (what the
  // process made is read back later), or once read (checked, to be used
  // later).
  enum class After { Written, Read };

  static std::optional<FolderSwapper> start(const std::filesystem::path& watched, const std::string& prefix,
                                            const std::filesystem::path& link_target, After after, uid_t uid,
                                            gid_t gid);
  FolderSwapper(FolderSwapper&& other) noexcept;
  FolderSwapper& operator=(FolderSwapper&&) = delete;
  FolderSwapper(const FolderSwapper&) = delete;
  ~FolderSwapper();

  // Folders taken and files replaced so far.
  int folders_taken();
  int files_replaced();

 private:
  FolderSwapper(pid_t pid, int reports) : pid_(pid), reports_(reports) {}
  void read_reports();

  pid_t pid_ = -1;
  int reports_ = -1;
  int folders_ = 0;
  int files_ = 0;
};

}  // namespace tests::support
