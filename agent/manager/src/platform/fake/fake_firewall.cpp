/*
 * Scripts and records a driver device and a system firewall in memory, each around a state block
 * held by shared pointer. The handles and policies handed out hold the same block, so a failure
 * set later reaches those already open, and what they did stays readable after they are gone.
 * Calls take the block's mutex. For open, write and create a stored code of 0 means no failure.
 */
#include "manager/src/platform/fake/fake_firewall.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace manager::platform::fake {

class FakeDeviceFiles::Handle final : public DeviceHandle {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Handle() override {
    std::lock_guard lock(state_->mutex);
    // Pairs with the increment in `open`; the constructor does not count itself.
    --state_->open_handles;
  }

  base::Result<std::size_t, OsError> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    // Checked before anything is kept, so a failed write leaves no entry in `writes`.
    if (state_->write_failure != 0) return base::unexpected(OsError::of(state_->write_failure));
    // With a limit of 4, a write of 10 bytes keeps the first 4 and returns 4; with a limit of 16,
    // or none, all 10 are taken. A short write is still a success, so the caller has to look at
    // the count.
    const std::size_t taken = std::min(bytes.size(), state_->write_limit.value_or(bytes.size()));
    state_->writes.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    return taken;
  }

 private:
  std::shared_ptr<State> state_;
};

void FakeDeviceFiles::fail_open(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->open_failure = code;
}

void FakeDeviceFiles::fail_write(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->write_failure = code;
}

void FakeDeviceFiles::limit_write(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->write_limit = bytes;
}

std::vector<std::vector<std::uint8_t>> FakeDeviceFiles::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::vector<std::string> FakeDeviceFiles::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

int FakeDeviceFiles::open_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_handles;
}

base::Result<std::unique_ptr<DeviceHandle>, OsError> FakeDeviceFiles::open(std::string_view device_path) {
  std::lock_guard lock(state_->mutex);
  // Logged before the failure check, so `opened` lists failed attempts too.
  state_->opened.emplace_back(device_path);
  if (state_->open_failure != 0) return base::unexpected(OsError::of(state_->open_failure));
  // Counted only once the open can no longer be refused, so a scripted failure leaves the count
  // alone.
  ++state_->open_handles;
  return std::make_unique<Handle>(state_);
}

class FakeSystemFirewall::Policy final : public FirewallPolicy {
 public:
  explicit Policy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Policy() override {
    std::lock_guard lock(state_->mutex);
    // Logged on destruction, which shows a test whether the policy was let go after its last put.
    state_->calls.emplace_back("release");
  }

  base::Result<void, OsError> put_block_all_inbound_traffic(std::int32_t profile, bool block) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(fmt::format("put {} {}", profile, block));
    // The put is already in the log here, but a failing profile keeps the flag it had, or stays
    // absent from `profiles`. Other profiles are not affected.
    if (const auto failure = state_->profile_failures.find(profile); failure != state_->profile_failures.end()) {
      return base::unexpected(OsError::of(failure->second));
    }
    state_->profiles[profile] = block;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

void FakeSystemFirewall::fail_create(std::uint32_t hresult) {
  std::lock_guard lock(state_->mutex);
  state_->create_failure = hresult;
}

void FakeSystemFirewall::fail_profile(std::int32_t profile, std::uint32_t hresult) {
  std::lock_guard lock(state_->mutex);
  state_->profile_failures[profile] = hresult;
}

std::map<std::int32_t, bool> FakeSystemFirewall::profiles() const {
  std::lock_guard lock(state_->mutex);
  return state_->profiles;
}

std::vector<std::string> FakeSystemFirewall::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

base::Result<std::unique_ptr<FirewallPolicy>, OsError> FakeSystemFirewall::create_policy() {
  std::lock_guard lock(state_->mutex);
  state_->calls.emplace_back("create");
  // A refused creation leaves "create" in the log with no "release" to match, since no policy
  // exists to be destroyed.
  if (state_->create_failure != 0) return base::unexpected(OsError::of(state_->create_failure));
  return std::make_unique<Policy>(state_);
}

}  // namespace manager::platform::fake
