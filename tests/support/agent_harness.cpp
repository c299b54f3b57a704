/*
 * Runs the agent as a service of its own mg-scm inside one temporary folder and reads back what it
 * logs. The calls have an order: start_manager makes the manager that the mg-scm calls
 * dereference, install_agent or register_agent makes the service known, and only then can
 * start_agent and stop_agent act on it. Both also wait for the reported state after their command.
 * Reading logs needs only the base folder, so it also works once the agent has stopped.
 */
#include "support/agent_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

namespace tests::support {

namespace fs = std::filesystem;

namespace {

// Ends before the version, so start_lines finds starts of any version, while parse_start_line
// accepts only 2.6.0.
constexpr std::string_view kStartMarker = " INFO manager: Mg service started ";

// Exit code 0 and nothing on either output.
::testing::AssertionResult succeeded(const Outcome& outcome) {
  if (outcome.exit_code == 0 && outcome.out.empty() && outcome.err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(outcome);
}

}  // namespace

Environment clean_environment() {
  return Environment::inherited()
      .unset("MG_SCM_SOCKET")
      .unset("MARROWGATE_BASE_DIR")
      .unset("MARROWGATE_PLATFORM_DIR");
}

std::optional<AgentStart> parse_start_line(const std::string& line) {
  static const std::regex kStartLine(" INFO manager: Mg service started version=2\\.6\\.0 uuid=(\\S+) api=(\\S+)$");
  std::smatch match;
  if (!std::regex_search(line, match, kStartLine)) return std::nullopt;
  return AgentStart{.uuid = match[1], .api = match[2]};
}

AgentHarness::AgentHarness(std::string_view prefix, std::string mg_scm) : temp_(prefix), mg_scm_(std::move(mg_scm)) {}

void AgentHarness::start_manager(Environment environment) {
  ASSERT_FALSE(dir().empty());
  // Replaces any value the caller set, because log_lines reads from base_dir().
  environment.set("MARROWGATE_BASE_DIR", base_dir().string());
  // The agent serves the tray pipe whenever it has tenancies: never in the
  // machine's own folder.
  if (!environment.get("MARROWGATE_PIPE_DIR")) environment.set("MARROWGATE_PIPE_DIR", (dir() / "pipe").string());
  manager_ = ScmServe::start(mg_scm_, dir(), std::move(environment));
  ASSERT_TRUE(manager_);
}

void AgentHarness::register_agent(const std::string& program) const {
  ASSERT_TRUE(succeeded(manager().scm({"create", kAgentService, program}))) << "mg-scm create";
}

void AgentHarness::install_agent(const std::string& program, const std::optional<std::string>& toml) const {
  std::error_code ec;
  // An existing folder is no error here, but copy_file below does not overwrite: installing the
  // same program twice in one harness fails the test.
  fs::create_directory(bin_dir(), ec);
  ASSERT_FALSE(ec) << bin_dir() << ": " << ec.message();
  const auto copy = bin_dir() / fs::path(program).filename();
  fs::copy_file(program, copy, ec);
  ASSERT_FALSE(ec) << copy << ": " << ec.message();
  if (toml) {
    std::ofstream out(bin_dir() / "agent.toml");
    // The agent connects its server channel at start: without an `api` of
    // the test's own it would look up the production host.
    static const std::regex kApiKey(R"(^\s*api\s*=)", std::regex::multiline);
    // Finds `api=` and an indented `api =`, but not `telemetry_api =`. The default is written
    // ahead of the test's text, so it stays a top-level key even if that text opens a table.
    if (!std::regex_search(*toml, kApiKey)) out << "api = \"127.0.0.1:9\"\n";
    out << *toml;
    ASSERT_TRUE(out.flush()) << "cannot write agent.toml";
  }
  register_agent(copy.string());
}

void AgentHarness::start_agent() const {
  ASSERT_TRUE(succeeded(manager().scm({"start", kAgentService}))) << "mg-scm start";
  ASSERT_TRUE(manager().wait_for_state(kAgentService, "state=RUNNING"));
}

void AgentHarness::stop_agent() const {
  ASSERT_TRUE(succeeded(manager().scm({"stop", kAgentService}))) << "mg-scm stop";
  ASSERT_TRUE(manager().wait_for_state(kAgentService, "state=STOPPED"));
}

std::vector<std::string> AgentHarness::log_lines() const {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(base_dir() / "logs", ignored)) {
    if (entry.path().filename().string().starts_with("agent.log.")) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by name puts the oldest first as long as the suffix
  // sorts by date.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    auto more = read_lines(file);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

pid_t AgentHarness::agent_pid() const {
  const auto listed = manager().scm({"list"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(std::string(kAgentService) + "\t")) continue;
    const auto at = line.find(" pid=");
    if (at == std::string::npos) return 0;
    try {
      // Skips the five characters of ` pid=`, and stol stops at the first non-digit: ` pid=412 x`
      // gives 412. A missing or too large number throws, which reads as no process.
      return static_cast<pid_t>(std::stol(line.substr(at + 5)));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::vector<std::string> AgentHarness::start_lines() const {
  std::vector<std::string> found;
  for (auto& line : log_lines()) {
    if (line.find(kStartMarker) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

}  // namespace tests::support
