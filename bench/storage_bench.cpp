// The cost of opening the encrypted database (the passphrase's key
// derivation dominates) and of the settings statements the tenancies run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/async/runtime.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"

namespace {

using manager::storage::Connection;
using manager::storage::DatabaseKey;

// Measures opening a database file with either kind of key, then reading and writing settings on a
// connection that is already open. Each benchmark works on its own file in a fresh temporary
// directory, so none sees another's data. The settings benchmarks prepare their rows before the
// loop, which leaves the key derivation out of their times. Reading is timed both directly and
// through the storage handle, and the gap between the two is what the handle adds.
constexpr const char* kPassphrase = "Abcdefgh123456";

// Owns a temporary directory for one benchmark. Declare it before any connection to a file inside
// it: locals are destroyed in reverse order, so the connection goes first and the files after it.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mg-storage-bench-XXXXXX").string();
    // mkdtemp fills in the name inside the string's own buffer. On failure path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    // The error code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

DatabaseKey raw_key() {
  std::array<std::byte, 32> bytes{};
  // Gives a fixed key of distinct bytes: 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still
  // fits in a byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
  return DatabaseKey::raw(bytes);
}

// Opening an existing file: connection, key, test read, migration check.
void BM_OpenEncrypted(benchmark::State& state, bool passphrase) {
  BenchDir dir;
  const auto file = dir.path() / "agent.db";
  const DatabaseKey key = passphrase ? DatabaseKey::passphrase(kPassphrase) : raw_key();
  // The directory is new, so this first open creates the file and the timed ones find it existing.
  // The temporary result is gone before the loop starts.
  if (!manager::storage::open_database(file, key, std::chrono::system_clock::now())) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    auto db = manager::storage::open_database(file, key, std::chrono::system_clock::now());
    if (!db) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
  }
}
// The count is fixed at 20 because every iteration repeats the slow derivation; the raw key
// variant leaves the count to the library.
BENCHMARK_CAPTURE(BM_OpenEncrypted, passphrase, true)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_OpenEncrypted, raw_key, false)->Unit(benchmark::kMicrosecond);

// A settings database as a tenancy finds it: the user, the settings and the
// company's policy.
Connection prepared_database(const std::filesystem::path& file) {
  auto db =
      manager::storage::open_database(file, DatabaseKey::passphrase(kPassphrase), std::chrono::system_clock::now());
  manager::storage::save_user(*db, "u", "User");
  ipc::Settings settings;
  settings.wifi_protection = true;
  manager::storage::save_settings(*db, "u", settings);
  (void)db->execute(
      "INSERT OR REPLACE INTO control_policy (uid, wifi_protection, launch_on_login, disconnect_on_quit, "
      "allow_logout, allow_disconnect) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      "u", "EnforceTrue", "DefaultFalse", "Unknown", true, "Pause");
  // *db is an lvalue, so without the move the return would ask for a copy of the connection.
  return std::move(*db);
}

void BM_GetSettings(benchmark::State& state) {
  BenchDir dir;
  Connection db = prepared_database(dir.path() / "agent.db");
  for (auto _ : state) benchmark::DoNotOptimize(manager::storage::get_settings(db, "u"));
}
BENCHMARK(BM_GetSettings)->Unit(benchmark::kMicrosecond);

// Each write is its own transaction, synced to disk.
void BM_SaveSettings(benchmark::State& state) {
  BenchDir dir;
  Connection db = prepared_database(dir.path() / "agent.db");
  ipc::Settings settings;
  for (auto _ : state) {
    // Flipped each time, so every write stores a different value from the one before.
    settings.wifi_protection = !settings.wifi_protection;
    manager::storage::save_settings(db, "u", settings);
  }
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

// The tenancies' path: the handle's lock and the hop to the blocking pool.
void BM_GetSettingsThroughTheHandle(benchmark::State& state) {
  BenchDir dir;
  const manager::storage::Storage storage(std::nullopt, prepared_database(dir.path() / "agent.db"), false);
  // Declared after the storage, so the runtime is destroyed while the storage still exists.
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  for (auto _ : state) {
    // block_on waits for each read before the next begins, so reads never compete for the lock.
    benchmark::DoNotOptimize(runtime.block_on(manager::storage::get_settings(storage, std::string("u"))));
  }
}
BENCHMARK(BM_GetSettingsThroughTheHandle)->Unit(benchmark::kMicrosecond);

}  // namespace
