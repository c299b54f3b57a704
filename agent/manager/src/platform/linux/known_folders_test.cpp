#include "manager/src/platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "manager/src/platform/linux/test_support.hpp"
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
      {root / "link", std::nullopt},
      {root / "missing" / "base", std::nullopt},
      {make("group-writable", 0770), Kind::OpenToOthers},
      {make("world-writable", 0703), Kind::OpenToOthers},
      {make("sticky-tmp", 01777), Kind::OpenToOthers},
      {root / "a-file", Kind::NotADirectory},
      {foreign, Kind::NotOwned},
      {root / "a-file" / "below", Kind::Unusable},
  };
  for (const auto& c : cases) {
    const auto trusted = ensure_trusted_directory(c.path, "base directory");
    ASSERT_EQ(trusted ? std::nullopt : std::optional(trusted.error().kind()), c.refusal) << c.path;
  }
  // What was missing is created, owner-only.
  EXPECT_EQ(mode_of(root / "missing"), 0700u);
  EXPECT_EQ(mode_of(root / "missing" / "base"), 0700u);

  const auto open = ensure_trusted_directory(root / "group-writable", "platform folder");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "The platform folder '" + (root / "group-writable").string() + "' is writable by group or others");
  EXPECT_EQ(ensure_trusted_directory(root / "a-file" / "below", "base directory").error().message().substr(0, 19),
            "The base directory ");
}

TEST(TrustedFolders, BothFoldersAreMadeAndChecked) {
  TempDir dir;
  const auto base = dir.path() / "base";
  {
    const ScopedEnv env({{"MARROWGATE_BASE_DIR", base.string()}, {"MARROWGATE_PLATFORM_DIR", std::nullopt}});
    auto folders = trusted_agent_folders();
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->base, base);
    EXPECT_EQ(folders->platform, base / "platform");
    EXPECT_EQ(mode_of(base / "platform"), 0700u);
  }
  const auto shared = dir.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const ScopedEnv env({{"MARROWGATE_BASE_DIR", base.string()}, {"MARROWGATE_PLATFORM_DIR", shared.string()}});
  auto refused = trusted_agent_folders();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The platform folder '" + shared.string() + "' is writable by group or others");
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
