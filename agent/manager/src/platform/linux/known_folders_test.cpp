#include "manager/src/platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace manager::platform {
namespace {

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
    EXPECT_EQ(base_directory(), c.expected);
  }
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
