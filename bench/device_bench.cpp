// Device facts off the runtime: a posture collection over 300 running
// processes (the signature cache cold, then warm) and a diagnostics package
// of 50 MB of logs (time and the process's peak resident memory, which stays
// far below the logs' size because files are streamed).
//
// The signature verifier stands in for the real one with what a
// verification costs at least: reading and hashing the whole executable
// (SHA-1 over 150 files of 1 MiB, each run by two processes).

#include <openssl/evp.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "manager/src/device/device_posture.hpp"
#include "manager/src/diagnostics/diagnostics.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/platform/memory_registry.hpp"

namespace {

namespace fs = std::filesystem;
using manager::device_posture::PostureSources;
using manager::device_posture::SignatureCache;
namespace platform = manager::platform;

constexpr int kExecutables = 150;
constexpr int kProcesses = 300;
constexpr std::size_t kExecutableSize = 1 << 20;

class HashingVerifier final : public platform::SignatureVerifier {
 public:
  // The stop token is not looked at: a file whose hashing has begun is read to its end.
  base::Result<platform::CodeSigner, platform::SignatureError> signer(std::string_view path,
                                                                      std::stop_token) const override {
    std::ifstream in{std::string(path), std::ios::binary};
    std::vector<char> buffer(64 * 1024);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
    // The last read comes up short and fails, but gcount() still holds its bytes, so the second
    // condition gets them hashed; the next read yields 0 and ends the loop. A file of 1 MiB plus
    // part of a line takes sixteen full blocks and one short one.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      const unsigned char byte = digest[i];
      // High half first, then low: byte 0x3f becomes "3f", so a 20-byte SHA-1 digest gives 40
      // characters.
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    return platform::CodeSigner{"Bench Signer", hex};
  }
};

// Leaves an empty directory: whatever an earlier run left under the same name is removed first.
fs::path bench_dir(std::string_view name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Writes `size` bytes of log-like text without holding them.
void write_text_file(const fs::path& path, std::size_t size, int seed) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  // Whole lines are written, so the file ends at the first line end at or past `size`. At offset 0
  // the number is the seed itself: seed 7 opens with "connection state 7", which gives every
  // executable its own content and digest.
  for (std::size_t written = 0; written < size; written += line.size()) {
    line = "2025-03-01T12:00:00.000Z INFO manager::tenancies::tenancy: connection state " +
           std::to_string((written * 2654435761u + static_cast<std::size_t>(seed)) % 100003) + " peer=" +
           std::to_string(written % 977) + "\n";
    out << line;
  }
}

// Everything one posture collection needs, kept across calls. Members are initialised in
// declaration order before the constructor body runs, so `verifier` and `clock` exist when
// `sources` is built there; `runtime`, declared last, is destroyed first, ahead of the sources and
// clock its work uses.
struct PostureBench {
  PostureBench() : dir(bench_dir("mg-posture-bench")) {
    auto processes = std::make_shared<platform::fake::FakeProcessList>();
    for (int i = 0; i < kExecutables; ++i) {
      const fs::path exe = dir / ("tool-" + std::to_string(i));
      write_text_file(exe, kExecutableSize, i);
    }
    for (int i = 0; i < kProcesses; ++i) {
      // Process i runs tool i % 150: pids 100 and 250 share tool-0, pids 249 and 399 share
      // tool-149. Even a cold collection therefore meets each path twice.
      processes->processes.push_back(
          {static_cast<std::uint32_t>(100 + i), (dir / ("tool-" + std::to_string(i % kExecutables))).string()});
    }
    auto wmi = std::make_shared<platform::fake::FakeWmi>();
    wmi->answer("ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'",
                {R"({"ProtectionStatus":1})"});
    sources.emplace(PostureSources{{std::make_shared<platform::fake::FakeCom>(), wmi},
                                   std::make_shared<platform::MemoryRegistry>(),
                                   processes,
                                   std::make_shared<SignatureCache>(verifier),
                                   std::nullopt,
                                   clock});
    policy.process_requirements = {"any"};
  }
  ~PostureBench() { fs::remove_all(dir); }

  // Blocks until the collection is done. `sources` outlives the call, so the signature cache in it
  // carries over to the next one; the returned count gives the caller a result to keep alive.
  std::size_t collect() {
    return runtime.block_on(manager::device_posture::collect_posture(policy, *sources)).processes.size();
  }

  fs::path dir;
  std::shared_ptr<HashingVerifier> verifier = std::make_shared<HashingVerifier>();
  base::async::SystemClock clock;
  std::optional<PostureSources> sources;
  manager::data_model::DevicePosturePolicy policy;
  base::async::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
};

void BM_PostureCollection300Processes(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  PostureBench bench;
  // Fills the cache before timing starts, so the first timed pass is already warm.
  if (warm) bench.collect();
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      // A new cache for each pass, swapped in with the clock stopped; otherwise only the first
      // pass would be cold.
      bench.sources->signatures = std::make_shared<SignatureCache>(bench.verifier);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(bench.collect());
  }
  state.SetLabel(warm ? "signature cache warm" : "signature cache cold");
}
// Argument 0 is the cold run, 1 the warm one. Real time is used because the work happens on the
// runtime's threads while this one waits.
BENCHMARK(BM_PostureCollection300Processes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageOf50MegabytesOfLogs(benchmark::State& state) {
  const fs::path source = bench_dir("mg-package-bench-logs");
  const fs::path temp = bench_dir("mg-package-bench-temp");
  // The seed differs per file, so the fifty logs are not copies of each other.
  for (int i = 0; i < 50; ++i) write_text_file(source / ("agent.log." + std::to_string(i)), 1 << 20, i);
  base::async::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  base::async::SystemClock clock;
  auto ip_helper = std::make_shared<platform::testing::FakeIpHelper>();
  auto registry = std::make_shared<platform::MemoryRegistry>();
  registry->add_key(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  const manager::RuntimeConfig config = manager::default_runtime_config();
  std::uintmax_t archive_size = 0;

  for (auto _ : state) {
    state.PauseTiming();
    // Made anew for each pass, because the block below moves both subscriptions out of it.
    auto events = std::make_shared<platform::fake::FakeEventExportSource>();
    {
      // Subscriptions that end at once: no quiet wait in the timing.
      auto application = std::move(events->application);
      auto security = std::move(events->security);
    }
    // Also rebuilt for each pass, since the call below takes the sources by move.
    manager::diagnostics::DiagnosticsSources sources{
        .events = events,
        .registry = registry,
        .ip_helper = ip_helper,
        .clock = clock,
        .random = base::codec::system_random(),
        .temp_root = temp,
        .tray_log = [](std::string_view) { return std::optional<platform::UserFile>(); },
        .export_events = manager::diagnostics::export_event_log_xml};
    state.ResumeTiming();
    auto package = runtime.block_on(manager::diagnostics::compile_diagnostics_package(std::nullopt, config, source,
                                                                                     std::move(sources)));
    state.PauseTiming();
    if (!package) {
      state.SkipWithError(package.error().message().c_str());
      break;
    }
    // Size and clean-up both fall outside the timing, and the size is read before the package is
    // discarded.
    archive_size = fs::file_size(package->archive());
    runtime.block_on(package->discard());
    state.ResumeTiming();
  }
  // ru_maxrss is in KiB on Linux, hence the single division by 1024. It is the highest value since
  // the process started and never falls, so benchmarks run earlier in the same process count too;
  // filter to this one for a figure of its own.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["archive_MiB"] = static_cast<double>(archive_size) / (1024.0 * 1024.0);
  // Counts the nominal 52,428,800 bytes of logs per pass, not the size of the archive.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 50 * (1 << 20));
  fs::remove_all(source);
  fs::remove_all(temp);
}
BENCHMARK(BM_PackageOf50MegabytesOfLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
