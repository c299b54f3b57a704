/*
 * Holds the library directives to their promise: a capture is opened with them, its default level
 * is moved from INFO to TRACE, and the same set of lines is logged at each level. The test
 * compares the whole captured text each time, so a library line that leaks through fails it, and
 * so does an expected line that is missing.
 */
#include "manager/src/log_directives/log_directives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/log.hpp"

namespace manager {
namespace {

using ::testing::ElementsAre;

void log_library_debug() {
  MG_LOG_TO("base::http::curl", base::log::Level::Debug, "curl debug");
  // No directive names this sub-target; it stays out because its parent's directive covers it too.
  MG_LOG_TO("base::http::curl::multi", base::log::Level::Debug, "curl sub-target debug");
  MG_LOG_TO("pinginator::dns::proto", base::log::Level::Debug, "dns debug");
  MG_LOG_TO("manager::platform::wmi::connection", base::log::Level::Debug, "wmi debug");
  MG_LOG_TO("manager::platform::netlink", base::log::Level::Debug, "netlink debug");
  // Shows that the directives cap a library at INFO and do not silence it.
  MG_LOG_TO("manager::platform::netlink", base::log::Level::Info, "netlink info");
  // Matches no directive, so it follows the default level: dropped at INFO, kept at TRACE.
  MG_LOG_TO("manager::tenancies::tenancy", base::log::Level::Debug, "own debug");
}

// The level the server or the configuration sets moves the agent's own
// targets only: the libraries' chatter stays out even at TRACE.
TEST(LibraryLogDirectives, LibrariesStayAtInfoWhateverTheAgentsLevel) {
  base::log::LogCapture::Options options;
  options.default_level = base::log::Level::Info;
  options.directives = library_log_directives();
  base::log::LogCapture log(std::move(options));
  for (const auto level : {base::log::Level::Info, base::log::Level::Trace}) {
    // The matcher takes the whole capture, so the lines of the pass before must go first.
    log.clear();
    ASSERT_TRUE(log.handle().set_default_level(level));
    log_library_debug();
    if (level == base::log::Level::Info) {
      EXPECT_THAT(log.without_time(), ElementsAre(" INFO manager::platform::netlink: netlink info"));
    } else {
      EXPECT_THAT(log.without_time(), ElementsAre(" INFO manager::platform::netlink: netlink info",
                                                  "DEBUG manager::tenancies::tenancy: own debug"));
    }
  }
}

}  // namespace
}  // namespace manager
