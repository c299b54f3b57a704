#include "manager/src/platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/pipe_directory.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace manager::platform {
namespace {

using testing::mode_of;
using testing::TempDir;

// Sets (or, with nullopt, unsets) variables for one test and restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFoldersTest, BaseDirectory) {
  using V = std::optional<std::string>;
  const struct {
    V base_dir, xdg_state_home, home;
    std::string expected;
  } cases[] = {
      {"/tmp/mg-base", "/state", "/home/u", "/tmp/mg-base"},
      {std::nullopt, "/state", "/home/u", "/state/Marrowgate"},
      {"", "/state", "/home/u", "/state/Marrowgate"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/Marrowgate"},
      {std::nullopt, "", "/home/u", "/home/u/.local/state/Marrowgate"},
      {std::nullopt, "relative/state", "/home/u", "/home/u/.local/state/Marrowgate"},
      {std::nullopt, std::nullopt, std::nullopt, "/var/lib/Marrowgate"},
      {std::nullopt, std::nullopt, "", "/var/lib/Marrowgate"},
  };
  for (const auto& c : cases) {
    const ScopedEnv env(
        {{"MARROWGATE_BASE_DIR", c.base_dir}, {"XDG_STATE_HOME", c.xdg_state_home}, {"HOME", c.home}});
    auto dir = base_directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.expected);
  }
}

TEST(KnownFoldersTest, FolderVariablesMustBeAbsolute) {
  using V = std::optional<std::string>;
  const struct {
    V base_dir, platform_dir;
    V base, platform;  // none: refused
    std::string error;
  } cases[] = {
      {"/srv/mg", std::nullopt, "/srv/mg", "/srv/mg/platform", ""},
      {"/srv/mg", "/srv/stand-ins", "/srv/mg", "/srv/stand-ins", ""},
      {"srv/mg", std::nullopt, std::nullopt, std::nullopt, "MARROWGATE_BASE_DIR is not an absolute path: 'srv/mg'"},
      {"./mg", "/srv/stand-ins", std::nullopt, "/srv/stand-ins", "MARROWGATE_BASE_DIR is not an absolute path: './mg'"},
      {"/srv/mg", "stand-ins", "/srv/mg", std::nullopt,
       "MARROWGATE_PLATFORM_DIR is not an absolute path: 'stand-ins'"},
  };
  for (const auto& c : cases) {
    const ScopedEnv env({{"MARROWGATE_BASE_DIR", c.base_dir}, {"MARROWGATE_PLATFORM_DIR", c.platform_dir}});
    const auto base = base_directory();
    const auto platform = platform_directory();
    EXPECT_EQ(base ? V(base->string()) : std::nullopt, c.base) << *c.base_dir;
    EXPECT_EQ(platform ? V(platform->string()) : std::nullopt, c.platform) << *c.base_dir;
    if (c.error.empty()) continue;  // nothing is created on the machine
    const auto refused = trusted_agent_folders();
    ASSERT_FALSE(refused) << *c.base_dir;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

// Who owns a folder and who may write to it decides whether the agent trusts it.
TEST(TrustedFolders, OwnerOnlyWritableDirectoriesAreTrusted) {
  TempDir dir;
  const auto root = dir.path();
  const auto make = [&](const std::string& name, mode_t mode) {
    const auto path = root / name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  std::filesystem::create_symlink(make("target", 0700), root / "link");
  std::ofstream(root / "a-file") << "x";
  // A folder of another account: root's own when this test is not root.
  std::filesystem::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = make("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  using Kind = FolderError::Kind;
  const struct {
    std::filesystem::path path;
    std::optional<Kind> refusal;
  } cases[] = {
      {make("private", 0700), std::nullopt},
      {make("readable", 0755), std::nullopt},
      {root / "link", Kind::SymbolicLink},
      {root / "missing" / "base", std::nullopt},
      {make("group-writable", 0770), Kind::OpenToOthers},
      {make("world-writable", 0703), Kind::OpenToOthers},
      {make("sticky-tmp", 01777), Kind::OpenToOthers},
      {root / "a-file", Kind::NotADirectory},
      {foreign, Kind::NotOwned},
      {root / "a-file" / "below", Kind::NotADirectory},
  };
  for (const auto& c : cases) {
    const auto trusted = ensure_trusted_directory(c.path, "base directory");
    ASSERT_EQ(trusted ? std::nullopt : std::optional(trusted.error().kind()), c.refusal) << c.path;
  }
  // What was missing is created: the folder asked for owner-only, the
  // folders above it open to pass through.
  EXPECT_EQ(mode_of(root / "missing"), 0755u);
  EXPECT_EQ(mode_of(root / "missing" / "base"), 0700u);

  const auto open = ensure_trusted_directory(root / "group-writable", "platform folder");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "The platform folder '" + (root / "group-writable").string() + "' is writable by group or others");
  EXPECT_EQ(ensure_trusted_directory(root / "a-file" / "below", "base directory").error().message().substr(0, 19),
            "The base directory ");
}

// Whoever may change a folder on the way to the base directory may put
// another folder in its place: the walk from "/" refuses the folder unless
// every folder above it is root's or the agent's own, writable by nobody
// else (a sticky one such as /tmp is fine), with no link on the way.
TEST(TrustedFolders, EveryFolderOnTheWayIsChecked) {
  TempDir dir;
  const auto root = dir.path();
  const auto make = [](const std::filesystem::path& path, mode_t mode, uid_t owner = ::geteuid()) {
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    if (owner != ::geteuid()) EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    return path;
  };
  const bool root_user = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  make(root / "real", 0755);
  std::filesystem::create_directory_symlink(root / "real", root / "link");

  using Kind = FolderError::Kind;
  const struct {
    const char* what;
    std::filesystem::path base;
    std::optional<Kind> refusal;  // none: trusted
    std::filesystem::path at;     // the folder at fault
    bool needs_root = false;
  } cases[] = {
      {"the service's own folders", make(root / "own", 0755) / "base", std::nullopt, {}},
      {"a world-writable folder above", make(root / "open", 0777) / "base", Kind::OpenToOthers, root / "open"},
      {"a group-writable folder above", make(root / "group", 0775) / "base", Kind::OpenToOthers, root / "group"},
      {"a sticky folder above one of the service's own", make(make(root / "sticky", 01777) / "own", 0755) / "base",
       std::nullopt, {}},
      {"a link on the way", root / "link" / "base", Kind::SymbolicLink, root / "link"},
      {"another account's folder above", make(root / "foreign", 0755, kNobody) / "base", Kind::NotOwned,
       root / "foreign", true},
      {"another account's folder in a sticky one", make(make(root / "tmp", 01777) / "theirs", 0755, kNobody) / "base",
       Kind::NotOwned, root / "tmp" / "theirs", true},
      {"another account's folder above one of the service's own",
       make(make(root / "home", 0755, kNobody) / "own", 0700) / "base", Kind::NotOwned, root / "home", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root_user) {
      GTEST_LOG_(INFO) << "skipped \"" << c.what << "\": needs root to give a folder away";
      continue;
    }
    const ScopedEnv env({{"MARROWGATE_BASE_DIR", c.base.string()}, {"MARROWGATE_PLATFORM_DIR", std::nullopt},
                         {"MARROWGATE_PIPE_DIR", (root / "pipes").string()}});
    const auto folders = trusted_agent_folders();
    if (!c.refusal) {
      EXPECT_TRUE(folders) << c.what << ": " << folders.error().message();
      EXPECT_TRUE(std::filesystem::is_directory(c.base / "platform")) << c.what;
      continue;
    }
    ASSERT_FALSE(folders) << c.what;
    EXPECT_EQ(folders.error().kind(), *c.refusal) << c.what;
    EXPECT_EQ(folders.error().at(), c.at) << c.what;
    EXPECT_FALSE(std::filesystem::exists(c.base)) << c.what << ": nothing is made beyond a refused folder";
  }

  const ScopedEnv env({{"MARROWGATE_BASE_DIR", (root / "open" / "base").string()},
                       {"MARROWGATE_PIPE_DIR", (root / "pipes").string()}});
  EXPECT_EQ(trusted_agent_folders().error().message(),
            "The base directory '" + (root / "open" / "base").string() + "' (from MARROWGATE_BASE_DIR) cannot be "
            "trusted: '" + (root / "open").string() + "' on the way to it is writable by group or others");
}

// The walk takes "link/.." lexically, as the folder above "link"; the kernel
// takes it through the link, to the folder above its target. What is given
// back, and later opened by its path, is the folder the walk checked.
TEST(TrustedFolders, APathThroughALinkAndDotDotNamesTheFolderChecked) {
  TempDir dir;
  const auto root = dir.path();
  const auto make = [](const std::filesystem::path& path, mode_t mode) {
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  // The link leads into a folder anyone may change, where someone else
  // could have put a base directory of their own.
  const auto open = make(root / "open", 0777);
  make(open / "base", 0700);
  std::filesystem::create_directory_symlink(make(open / "target", 0755), make(root / "own", 0755) / "link");
  const auto through = root / "own" / "link" / "..";

  const ScopedEnv env({{"MARROWGATE_BASE_DIR", (through / "base").string()},
                       {"MARROWGATE_PLATFORM_DIR", std::nullopt},
                       {"MARROWGATE_PIPE_DIR", (through / "pipes").string()}});
  auto folders = trusted_agent_folders();
  ASSERT_TRUE(folders) << folders.error().message();
  EXPECT_EQ(folders->base, root / "own" / "base");
  EXPECT_EQ(folders->platform, root / "own" / "base" / "platform");
  EXPECT_EQ(folders->pipe, root / "own" / "pipes");
  // Also where the folders are found again later.
  EXPECT_EQ(base_directory().value_or(std::filesystem::path()), root / "own" / "base");
  EXPECT_EQ(platform_directory().value_or(std::filesystem::path()), root / "own" / "base" / "platform");
  EXPECT_EQ(pipe_directory(), root / "own" / "pipes");
  struct stat locked {};
  struct stat named {};
  ASSERT_EQ(::fstat(folders->base_lock.get(), &locked), 0);
  ASSERT_EQ(::stat((folders->base / "agent.lock").c_str(), &named), 0) << folders->base;
  EXPECT_TRUE(named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
      << folders->base << " is not the folder checked and locked";

  auto records = TrustedFolder::open(through / "records", {"update records folder", {}}, 0700);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->path(), root / "own" / "records");
}

TEST(TrustedFolders, BothFoldersAreMadeAndChecked) {
  TempDir dir;
  const auto base = dir.path() / "run" / "base";
  {
    const ScopedEnv env({{"MARROWGATE_BASE_DIR", base.string()},
                         {"MARROWGATE_PLATFORM_DIR", std::nullopt},
                         {"MARROWGATE_PIPE_DIR", (dir.path() / "run" / "pipes").string()}});
    auto folders = trusted_agent_folders();
    ASSERT_TRUE(folders) << folders.error().message();
    EXPECT_EQ(folders->base, base);
    EXPECT_EQ(folders->platform, base / "platform");
    EXPECT_EQ(folders->pipe, dir.path() / "run" / "pipes");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(base / "platform"), 0700u);
    // Trays reach the socket in the pipe folder, through every folder made
    // for it, also one made above the base directory beside it.
    EXPECT_EQ(mode_of(dir.path() / "run"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "run" / "pipes"), 0755u);
    // While they are held, another agent on the same base is refused.
    const auto second = trusted_agent_folders();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), FolderError::Kind::InUse);
    EXPECT_EQ(second.error().message(), "another agent uses " + base.string());
    folders->base_lock.reset();
    EXPECT_TRUE(trusted_agent_folders()) << "the folder is free once the first lets go";
  }
  const auto shared = dir.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const ScopedEnv env({{"MARROWGATE_BASE_DIR", base.string()},
                       {"MARROWGATE_PLATFORM_DIR", shared.string()},
                       {"MARROWGATE_PIPE_DIR", (dir.path() / "run" / "pipes").string()}});
  auto refused = trusted_agent_folders();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The platform folder '" + shared.string() + "' (from MARROWGATE_PLATFORM_DIR) is writable by group or others");
}

// Another account that can open the base directory (0755, as a demo makes
// it) cannot lock the agent out; the lock still keeps a second agent away.
TEST(TrustedFolders, AnotherAccountCannotHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto base = dir.path() / "base";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const ScopedEnv env({{"MARROWGATE_BASE_DIR", base.string()},
                       {"MARROWGATE_PLATFORM_DIR", std::nullopt},
                       {"MARROWGATE_PIPE_DIR", (dir.path() / "pipes").string()}});
  // The account locks whatever it can open in the folder, then holds it
  // until the test lets go (its end of `release` closes).
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int held = 0;
    for (const std::filesystem::path& path : {base, base / "agent.lock"}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    const char got = static_cast<char>('0' + held);
    (void)::write(ready[1], &got, 1);
    char go = 0;
    (void)::read(release[0], &go, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  struct Reaped {
    pid_t child;
    int release;
    int ready;
    ~Reaped() {
      ::close(release);
      ::close(ready);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_EQ(status, 0);
    }
  } reaped{child, release[1], ready[0]};
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, '1') << "the account locked the folder itself";

  auto folders = trusted_agent_folders();
  EXPECT_TRUE(folders) << folders.error().message();
  const auto second = trusted_agent_folders();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), FolderError::Kind::InUse);
  EXPECT_EQ(mode_of(base / "agent.lock"), 0600u);
}

// What a FUSE file system says of its folders' owners and modes is its
// server's word: such a folder, on the way or at the end, is refused as one
// of another owner. The type of file system comes from a stand-in here, as a
// test cannot mount one of another account.
TEST(TrustedFolders, AFolderOnFuseIsNotTrusted) {
  TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "mounted" / "base");
  std::filesystem::create_directories(root / "own" / "mounted");
  const struct {
    const char* what;
    std::filesystem::path fuse;
    std::filesystem::path base;
    std::filesystem::path at;  // the folder at fault; empty: the base itself
  } cases[] = {
      {"a FUSE mount above", root / "mounted", root / "mounted" / "base", root / "mounted"},
      {"the base directory on FUSE", root / "own" / "mounted", root / "own" / "mounted", {}},
  };
  for (const auto& c : cases) {
    const auto opened = [&] {
      const testing::FuseAt fuse(c.fuse);
      return open_trusted_directory(c.base, {"base directory", {}}, 0700);
    }();
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind(), FolderError::Kind::NotOwned) << c.what;
    EXPECT_EQ(opened.error().at(), c.at) << c.what;
  }
  EXPECT_TRUE(open_trusted_directory(root / "mounted" / "base", {"base directory", {}}, 0700))
      << "the same folders on another file system";
}

TEST(KnownFoldersTest, ExecutablePath) {
  const auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "manager_platform_tests");
  const auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, path->parent_path());
}

}  // namespace
}  // namespace manager::platform
