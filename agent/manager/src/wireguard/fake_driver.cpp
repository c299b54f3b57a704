/*
 * Plays the driver library inside the process, so that the agent's real wrapper can run against
 * it. The C entry points carry no context, so each forwards to the one live FakeDriver, which
 * records the call by name and answers from its own tables under one mutex. Handles map to adapter
 * names and names to adapters, so an adapter can vanish while handles to it remain. Configurations
 * pass through the real encoder and decoder, and failures are reported through errno as the
 * wrapper expects them.
 */
#include "manager/src/wireguard/fake_driver.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/codec/utf.hpp"

namespace manager::wireguard::testing {

namespace {

// Set by the constructor and cleared by the destructor, without a lock. Adapter handles must be
// closed while the fake still lives: a later call through an entry point ends in the exception of
// active().
FakeDriver* g_active = nullptr;

FakeDriver& active() {
  if (g_active == nullptr) throw std::logic_error("no FakeDriver is active");
  return *g_active;
}

std::string narrow(const char16_t* text) { return text == nullptr ? std::string() : base::codec::utf16_to_utf8_lossy(text); }

extern "C" {
abi::AdapterHandle fake_create(const char16_t* name, const char16_t* type, const abi::Guid* guid) {
  return active().create(name, type, guid);
}
abi::AdapterHandle fake_open(const char16_t* name) { return active().open(name); }
void fake_close(abi::AdapterHandle handle) { active().close(handle); }
void fake_luid(abi::AdapterHandle handle, std::uint64_t* luid) { active().luid(handle, luid); }
std::uint32_t fake_version() {
  active().note("WireGuardGetRunningDriverVersion");
  return 0x10000;
}
abi::Bool fake_delete_driver() {
  active().note("WireGuardDeleteDriver");
  return 1;
}
void fake_set_logger(abi::LoggerCallback logger) { active().set_logger(logger); }
abi::Bool fake_set_logging(abi::AdapterHandle handle, abi::AdapterLogState state) {
  return active().set_logging(handle, state);
}
abi::Bool fake_get_state(abi::AdapterHandle handle, abi::AdapterState* state) { return active().get_state(handle, state); }
abi::Bool fake_set_state(abi::AdapterHandle handle, abi::AdapterState state) { return active().set_state(handle, state); }
abi::Bool fake_get_configuration(abi::AdapterHandle handle, abi::WgInterface* config, std::uint32_t* bytes) {
  return active().get_configuration(handle, config, bytes);
}
abi::Bool fake_set_configuration(abi::AdapterHandle handle, const abi::WgInterface* config, std::uint32_t bytes) {
  return active().set_configuration(handle, config, bytes);
}
}

}  // namespace

// The throw comes before g_active changes, and no destructor runs for an object whose constructor
// threw, so the first fake stays active.
FakeDriver::FakeDriver() {
  if (g_active != nullptr) throw std::logic_error("one FakeDriver at a time");
  g_active = this;
}

FakeDriver::~FakeDriver() { g_active = nullptr; }

// The initializers follow the order of the structure's fields, and slots() has to run parallel to
// kEntryPointNames, as the index is shared. A text that matches no name leaves the table complete.
DriverEntryPoints FakeDriver::entry_points(const std::string& without) {
  DriverEntryPoints api{fake_create,    fake_open,         fake_close,     fake_luid,
                        fake_version,   fake_delete_driver, fake_set_logger, fake_set_logging,
                        fake_get_state, fake_set_state,    fake_get_configuration, fake_set_configuration};
  const auto slots = api.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (without == abi::kEntryPointNames[i]) *slots[i] = nullptr;
  }
  return api;
}

std::shared_ptr<DriverLibrary> FakeDriver::library() { return *DriverLibrary::from_entry_points(entry_points()); }

// An adapter already under this name is replaced, its configuration with it; handles to that name
// then reach the new one.
void FakeDriver::add_adapter(const std::string& name, std::uint64_t luid) {
  std::lock_guard lock(mutex_);
  adapters_[name] = Adapter{.tunnel_type = "", .guid = {}, .luid = luid, .up = false, .logging = abi::kAdapterLogOff,
                            .config = std::nullopt};
}

// Gives a copy, which the caller can read without the lock and which later calls do not change.
std::optional<FakeDriver::Adapter> FakeDriver::adapter(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = adapters_.find(name);
  if (it == adapters_.end()) return std::nullopt;
  return it->second;
}

// Handles to the adapter stay in the table: calls through them then fail or give 0, and closing
// them still works.
void FakeDriver::lose_adapter(const std::string& name) {
  std::lock_guard lock(mutex_);
  erase_adapter(name);
}

void FakeDriver::on_adapter_gone(std::function<void(std::uint64_t luid)> gone) {
  std::lock_guard lock(mutex_);
  gone_ = std::move(gone);
}

// The caller holds mutex_, and gone_ runs with it still held, so the callback should stay clear of
// the fake's own methods. The luid is read first because erasing destroys the adapter.
void FakeDriver::erase_adapter(const std::string& name) {
  const auto it = adapters_.find(name);
  if (it == adapters_.end()) return;
  const std::uint64_t luid = it->second.luid;
  adapters_.erase(it);
  if (gone_) gone_(luid);
}

// The adapter itself stays, and reading it then gives an empty configuration.
void FakeDriver::clear_configuration(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = adapters_.find(name); it != adapters_.end()) it->second.config.reset();
}

// Creates the configuration and a first peer where there is none, so an adapter never configured
// can report traffic. An unknown name throws std::out_of_range. The next set_configuration
// replaces the counters along with the rest.
void FakeDriver::set_counters(const std::string& name, std::uint64_t tx, std::uint64_t rx) {
  std::lock_guard lock(mutex_);
  auto& config = adapters_.at(name).config;
  if (!config) config.emplace();
  if (config->peers.empty()) config->peers.emplace_back();
  config->peers.front().tx_bytes = tx;
  config->peers.front().rx_bytes = rx;
}

void FakeDriver::clamp_private_keys() {
  std::lock_guard lock(mutex_);
  clamp_keys_ = true;
}

// Stays in force for every later create, as nothing here resets it; the other switches to refuse
// work the same way.
void FakeDriver::fail_create(std::uint32_t last_error) {
  std::lock_guard lock(mutex_);
  create_error_ = last_error;
}

void FakeDriver::fail_set_configuration() {
  std::lock_guard lock(mutex_);
  refuse_configuration_ = true;
}

void FakeDriver::fail_set_state() {
  std::lock_guard lock(mutex_);
  refuse_state_ = true;
}

void FakeDriver::answer_size(SizeAnswer answer) {
  std::lock_guard lock(mutex_);
  size_answer_ = answer;
}

std::vector<std::string> FakeDriver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDriver::emit(std::uint32_t level, const char16_t* message) const {
  abi::LoggerCallback logger;
  {
    // The callback is copied under the lock but called outside it, so it may call into the fake
    // without blocking on the mutex.
    std::lock_guard lock(mutex_);
    logger = logger_;
  }
  if (logger != nullptr) logger(static_cast<abi::LoggerLevel>(level), 0, message);
}

void FakeDriver::note(const char* call) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(call);
}

// The caller holds mutex_, and the pointer is good only that long. Null means either an unknown
// handle or a known one whose adapter is gone.
FakeDriver::Adapter* FakeDriver::find(abi::AdapterHandle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  const auto adapter = adapters_.find(it->second.name);
  return adapter == adapters_.end() ? nullptr : &adapter->second;
}

abi::AdapterHandle FakeDriver::create(const char16_t* name, const char16_t* type, const abi::Guid* guid) {
  std::unique_lock lock(mutex_);
  calls_.emplace_back("WireGuardCreateAdapter");
  if (create_error_) {
    errno = static_cast<int>(*create_error_);
    return nullptr;
  }
  const std::string key = narrow(name);
  adapters_[key] = Adapter{.tunnel_type = narrow(type), .guid = *guid, .luid = next_luid_, .up = false,
                           .logging = abi::kAdapterLogOff, .config = std::nullopt};
  // The next created adapter differs in luid, even one of the same name, so a rebuilt adapter can
  // be told from the one before.
  next_luid_ += 1 << 24;
  // The handle is a running number in the shape of a pointer: it is only a key of handles_ and
  // must never be dereferenced.
  auto handle = reinterpret_cast<abi::AdapterHandle>(next_handle_++);
  handles_[handle] = Handle{key, true};
  return handle;
}

abi::AdapterHandle FakeDriver::open(const char16_t* name) {
  std::unique_lock lock(mutex_);
  calls_.emplace_back("WireGuardOpenAdapter");
  const std::string key = narrow(name);
  if (!adapters_.contains(key)) {
    const auto logger = logger_;
    // The logger is called without the lock, as in emit(). errno is set after it, since the logger
    // may change errno on its way.
    lock.unlock();
    if (logger != nullptr) logger(abi::kLogError, 0, u"Failed to find matching adapter name");
    errno = 2;
    return nullptr;
  }
  auto handle = reinterpret_cast<abi::AdapterHandle>(next_handle_++);
  handles_[handle] = Handle{key, false};
  return handle;
}

void FakeDriver::close(abi::AdapterHandle handle) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardCloseAdapter");
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // Only a handle from create() takes its adapter along; one from open() leaves it. If the adapter
  // is already gone this does nothing, and `it` stays valid since only adapters_ is touched.
  if (it->second.created) erase_adapter(it->second.name);
  handles_.erase(it);
}

void FakeDriver::luid(abi::AdapterHandle handle, std::uint64_t* out) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardGetAdapterLUID");
  // An unknown handle or a lost adapter gives a luid of 0, as the call has no other way to report
  // failure.
  const Adapter* adapter = find(handle);
  *out = adapter == nullptr ? 0 : adapter->luid;
}

void FakeDriver::set_logger(abi::LoggerCallback logger) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardSetLogger");
  logger_ = logger;
}

abi::Bool FakeDriver::set_logging(abi::AdapterHandle handle, abi::AdapterLogState state) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardSetAdapterLogging");
  Adapter* adapter = find(handle);
  if (adapter == nullptr) return 0;
  adapter->logging = state;
  return 1;
}

abi::Bool FakeDriver::get_state(abi::AdapterHandle handle, abi::AdapterState* state) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardGetAdapterState");
  const Adapter* adapter = find(handle);
  if (adapter == nullptr) return 0;
  *state = adapter->up ? abi::kAdapterStateUp : abi::kAdapterStateDown;
  return 1;
}

abi::Bool FakeDriver::set_state(abi::AdapterHandle handle, abi::AdapterState state) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardSetAdapterState");
  Adapter* adapter = find(handle);
  if (adapter == nullptr || refuse_state_) return 0;
  adapter->up = state == abi::kAdapterStateUp;
  return 1;
}

abi::Bool FakeDriver::get_configuration(abi::AdapterHandle handle, abi::WgInterface* config, std::uint32_t* bytes) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardGetConfiguration");
  const Adapter* adapter = find(handle);
  if (adapter == nullptr) {
    errno = 87;
    return 0;
  }
  // An adapter without a configuration is encoded as an empty one, so there is still a header and
  // the size is never 0.
  const auto buffer = encode_configuration(adapter->config.value_or(InterfaceConfig{}));
  // Any capacity below the need counts as asking for the size, and `config` is not touched then. A
  // capacity equal to the need or above it goes on to the copy.
  const bool size_call = *bytes < buffer.size();
  if (size_call) {
    // SecondCallSizeZero takes the default branch: its first call is answered properly, and only
    // the filling call below goes wrong.
    switch (size_answer_) {
      case SizeAnswer::Succeeds: return 1;
      case SizeAnswer::WrongError: errno = 87; return 0;
      case SizeAnswer::SizeLeftZero: errno = static_cast<int>(abi::kErrorMoreData); return 0;
      default: break;
    }
    *bytes = static_cast<std::uint32_t>(buffer.size());
    errno = static_cast<int>(abi::kErrorMoreData);
    return 0;
  }
  if (size_answer_ == SizeAnswer::SecondCallSizeZero) {
    *bytes = 0;
    return 1;
  }
  std::memcpy(config, buffer.data(), buffer.size());
  *bytes = static_cast<std::uint32_t>(buffer.size());
  return 1;
}

abi::Bool FakeDriver::set_configuration(abi::AdapterHandle handle, const abi::WgInterface* config,
                                        std::uint32_t bytes) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("WireGuardSetConfiguration");
  Adapter* adapter = find(handle);
  if (adapter == nullptr || refuse_configuration_) {
    errno = 87;
    return 0;
  }
  // A buffer the decoder refuses leaves the adapter's former configuration in place.
  auto decoded = decode_configuration(std::span(reinterpret_cast<const std::byte*>(config), bytes));
  if (!decoded) {
    errno = 87;
    return 0;
  }
  // `key` refers into the decoded value, so the change is what gets stored. This is the usual
  // Curve25519 clamping: a key of all 0x11 bytes is kept with 0x10 as its first byte and 0x51 as
  // its last, and so reads back different from what was written.
  if (auto& key = decoded->private_key; key && clamp_keys_) {
    (*key)[0] &= 248;
    (*key)[31] = static_cast<std::uint8_t>(((*key)[31] & 127) | 64);
  }
  // The new configuration replaces the old one whole, whatever its replace_peers says; nothing is
  // merged.
  adapter->config = std::move(*decoded);
  return 1;
}

}  // namespace manager::wireguard::testing
