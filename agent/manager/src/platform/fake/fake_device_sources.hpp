#pragma once
// In-process fakes of the device-fact sources for tests and benchmarks: WMI
// and COM, the process list, the signature verifier and the event-log
// export. Each answers what the test set and counts its calls.
// The registry's fake is `MemoryRegistry`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/mpsc.hpp"
#include "manager/src/platform/code_signing.hpp"
#include "manager/src/platform/event_export.hpp"
#include "manager/src/platform/processes.hpp"
#include "manager/src/platform/wmi.hpp"

namespace manager::platform::fake {

// Answers by exact namespace and query; thread-safe.
class FakeWmi final : public Wmi {
 public:
  void answer(std::string name_space, std::string query, std::vector<std::string> rows);
  void fail_query(std::string name_space, std::string query, std::string error);
  // Connecting to this namespace fails.
  void fail_connect(std::string name_space, std::string error);

  base::Result<std::unique_ptr<WmiConnection>> connect(std::string_view name_space) override;

  // "connect <ns>", "query <ns> <wql>", one entry per call.
  std::vector<std::string> calls() const;

 private:
  friend class FakeWmiConnection;
  void record(std::string call);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, base::Result<std::vector<std::string>>> answers_;
  std::map<std::string, std::string> connect_errors_;
  std::vector<std::string> calls_;
};

// Answers the HRESULTs it was given (kSOk by default); thread-safe.
class FakeCom final : public Com {
 public:
  std::atomic<std::int32_t> apartment_result{kSOk};
  std::atomic<std::int32_t> security_result{kSOk};
  std::atomic<int> uninitialize_calls{0};

  std::int32_t initialize_apartment() override { return apartment_result; }
  std::int32_t initialize_security() override { return security_result; }
  void uninitialize() override { ++uninitialize_calls; }
  std::string describe(std::int32_t hresult) const override;
};

class FakeProcessList final : public ProcessList {
 public:
  std::vector<ProcessInfo> processes;
  std::optional<OsError> error;

  base::Result<std::vector<ProcessInfo>, OsError> snapshot() const override;
};

// Signers by path; a path it was not told about is unsigned. Thread-safe.
class FakeSignatureVerifier final : public SignatureVerifier {
 public:
  void set(std::string path, base::Result<CodeSigner, SignatureError> result);

  using SignatureVerifier::signer;
  base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token stop) const override;

  // Verifications so far, in total and of one path.
  int calls() const { return calls_; }
  int calls_for(std::string_view path) const;
  // Releases so far.
  void release() const override { ++releases_; }
  int releases() const { return releases_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, base::Result<CodeSigner, SignatureError>, std::less<>> results_;
  mutable std::map<std::string, int, std::less<>> calls_by_path_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> releases_{0};
};

// Each subscription is a queue the test fills through `application` and
// `security` (taken by the next subscription), or fails with the code set.
class FakeEventExportSource final : public EventExportSource {
  // Declared first: the senders below are made together with them.
  std::optional<base::async::mpsc::Receiver<std::string>> application_queue_;
  std::optional<base::async::mpsc::Receiver<std::string>> security_queue_;

 public:
  FakeEventExportSource();

  base::async::mpsc::Sender<std::string> application;
  base::async::mpsc::Sender<std::string> security;
  std::optional<std::uint32_t> application_error;
  std::optional<std::uint32_t> security_error;

  EventSubscription subscribe_application_last_day() override;
  EventSubscription subscribe_security_logons_last_day() override;

  // Subscriptions made so far, and those still open.
  int subscriptions() const { return subscriptions_; }
  int open_streams() const { return *open_; }

 private:
  EventSubscription subscribe(std::optional<base::async::mpsc::Receiver<std::string>>& queue,
                              const std::optional<std::uint32_t>& error);

  int subscriptions_ = 0;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::vector<base::async::mpsc::Sender<std::string>> orphans_;
};

}  // namespace manager::platform::fake
