#pragma once
// The agent as the service manager hosts it in process-level tests: a
// temporary folder holding `mg-scm serve`, the agent's base directory and,
// when a test needs an "agent.toml", a copy of the program beside one; the
// agent's daily log files read back. Helpers that can fail record a fatal
// test failure: call them under ASSERT_NO_FATAL_FAILURE.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace tests::support {

// The name the agent's service is registered under.
inline constexpr const char* kAgentService = "Marrowgate Service";

// The test's environment without anything that would point the agent or
// mg-scm elsewhere.
Environment clean_environment();

// What the agent's start line ("Mg service started version=V uuid=U api=A")
// says.
struct AgentStart {
  std::string uuid;
  std::string api;
};
// None when `line` is not a start line of this version.
std::optional<AgentStart> parse_start_line(const std::string& line);

class AgentHarness {
 public:
  // Makes the temporary folder; `mg_scm` is the path of the mg-scm program.
  AgentHarness(std::string_view prefix, std::string mg_scm);

  // Starts `mg-scm serve` in the folder. The services it starts get
  // `environment` with MARROWGATE_BASE_DIR naming `base_dir()`.
  void start_manager(Environment environment = clean_environment());
  // The running `mg-scm serve`; only after `start_manager` succeeded.
  const ScmServe& manager() const { return *manager_; }

  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path base_dir() const { return dir() / "base"; }
  // Where `install_agent` puts its copy.
  std::filesystem::path bin_dir() const { return dir() / "bin"; }

  // Registers `program` as the agent's service.
  void register_agent(const std::string& program) const;
  // Copies `program` into `bin_dir()`, with `toml` beside it as
  // "agent.toml" when given (the agent reads the file beside its
  // executable), and registers the copy.
  void install_agent(const std::string& program, const std::optional<std::string>& toml = std::nullopt) const;
  // Asks mg-scm to start the agent and waits until it reports running.
  void start_agent() const;
  // Asks mg-scm to stop the agent and waits until it has stopped.
  void stop_agent() const;

  // The agent's process id as mg-scm reports it (0 when it runs none).
  pid_t agent_pid() const;

  // Every line of the agent's daily log files, oldest file first (a test may
  // run across midnight UTC).
  std::vector<std::string> log_lines() const;
  // The log lines that report a start, in order.
  std::vector<std::string> start_lines() const;

 private:
  TempDir temp_;
  std::string mg_scm_;
  std::optional<ScmServe> manager_;
};

}  // namespace tests::support
