// Cost of a log call: disabled (the common case for DEBUG and TRACE lines),
// enabled into a discarding sink (formatting and dispatch), and enabled into
// the daily file (one write(2) per line).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log/daily_file.hpp"
#include "base/log/log.hpp"
#include "base/log/logging.hpp"

namespace {

// Times one log statement in three set-ups, where each benchmark installs its own logging before
// its loop. The installed logging is shared by the whole process, so each set-up starts by
// uninstalling whatever is there. Both null-sink benchmarks share one set-up and differ in the
// level they log at, so their gap is the price of formatting and dispatch.
constexpr std::string_view kLogTarget = "bench::log";

void install_null() {
  base::log::uninstall_logging();
  (void)base::log::install_logging(base::log::LogFilter::make_default(), std::make_shared<base::log::NullSink>(),
                                   [] { return std::chrono::system_clock::now(); });
}

void BM_DisabledCall(benchmark::State& state) {
  install_null();
  int value = 42;
  for (auto _ : state) {
    MG_DEBUG("value {}", value, field("name", "x"));
    // Makes the compiler treat value as used and possibly changed, so it cannot treat the argument
    // as a constant across iterations.
    benchmark::DoNotOptimize(value);
  }
  base::log::uninstall_logging();
}
BENCHMARK(BM_DisabledCall);

void BM_EnabledCallNullSink(benchmark::State& state) {
  install_null();
  int value = 42;
  const std::string version = "2.6.0";
  for (auto _ : state) {
    MG_INFO("Mg service started {}", value, field("version", version), field("n", value));
  }
  base::log::uninstall_logging();
}
BENCHMARK(BM_EnabledCallNullSink);

void BM_EnabledCallFile(benchmark::State& state) {
  base::log::uninstall_logging();
  // A modifiable string, because mkdtemp writes the chosen name over the X characters in place.
  std::string pattern = (std::filesystem::temp_directory_path() / "mg-log-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  if (!base::log::init_logging(dir, [] { return std::chrono::system_clock::now(); })) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  int value = 42;
  const std::string version = "2.6.0";
  for (auto _ : state) {
    MG_INFO("Mg service started {}", value, field("version", version), field("n", value));
  }
  // Logging is taken down before its directory is deleted, so no later line goes to a removed
  // file.
  base::log::uninstall_logging();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnabledCallFile);

}  // namespace
