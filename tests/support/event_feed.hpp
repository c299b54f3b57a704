#pragma once
// The event-log stand-in's live feed, as a test writes to it: one record of
// a channel per connection to "event_feed.sock" in the agent's platform
// folder, answered with one line.

#include <chrono>
#include <filesystem>
#include <string>

namespace tests::support {

// Writes `xml` as a record of `channel` and gives the feed's answer ("ok"
// when taken). The socket file appears a moment before the feed listens, so
// connecting is retried for `patience`; what went wrong otherwise.
std::string feed_event(const std::filesystem::path& platform_dir, const std::string& channel, const std::string& xml,
                       std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace tests::support
