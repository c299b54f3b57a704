#pragma once
// An in-process driver library for tests: the twelve entry points over
// adapters kept in memory, with a log of the calls, the logger the agent
// registered, and scripted misbehaviour. One fake is active at a time (the
// entry points are plain functions); it is active from construction to
// destruction.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/wireguard/driver.hpp"

namespace manager::wireguard::testing {

class FakeDriver {
 public:
  struct Adapter {
    std::string tunnel_type;
    abi::Guid guid{};
    std::uint64_t luid = 0;
    bool up = false;
    abi::AdapterLogState logging = abi::kAdapterLogOff;
    std::optional<InterfaceConfig> config;
  };

  // How `WireGuardGetConfiguration` answers the first (size) call.
  enum class SizeAnswer { Normal, Succeeds, WrongError, SizeLeftZero, SecondCallSizeZero };

  FakeDriver();
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // The table of the twelve entry points; `without` leaves one out (by name).
  static DriverEntryPoints entry_points(const std::string& without = {});
  std::shared_ptr<DriverLibrary> library();

  // An adapter that exists before the test (as one left from an earlier run).
  void add_adapter(const std::string& name, std::uint64_t luid);
  std::optional<Adapter> adapter(const std::string& name) const;
  void set_counters(const std::string& name, std::uint64_t tx, std::uint64_t rx);
  // The adapter vanishes as when its driver process dies: its handles stay
  // open and answer as for no adapter.
  void lose_adapter(const std::string& name);
  // The adapter stays but its configuration is empty.
  void clear_configuration(const std::string& name);
  // Called with the LUID of each adapter that goes (closed by its creator or
  // lost), as the system then drops the interface's routes and addresses.
  void on_adapter_gone(std::function<void(std::uint64_t luid)> gone);

  // From now on a private key set is kept clamped (the scalar X25519
  // uses), as wireguard-go keeps it; read back, it differs from the key set.
  void clamp_private_keys();
  void fail_create(std::uint32_t last_error);
  void fail_set_configuration();
  void fail_set_state();
  void answer_size(SizeAnswer answer);

  // Entry points called, by name, in order.
  std::vector<std::string> calls() const;
  // Sends a message through the logger the agent registered (if any).
  void emit(std::uint32_t level, const char16_t* message) const;

  // The entry points' bodies.
  abi::AdapterHandle create(const char16_t* name, const char16_t* type, const abi::Guid* guid);
  abi::AdapterHandle open(const char16_t* name);
  void close(abi::AdapterHandle handle);
  void luid(abi::AdapterHandle handle, std::uint64_t* out);
  void note(const char* call);
  void set_logger(abi::LoggerCallback logger);
  abi::Bool set_logging(abi::AdapterHandle handle, abi::AdapterLogState state);
  abi::Bool get_state(abi::AdapterHandle handle, abi::AdapterState* state);
  abi::Bool set_state(abi::AdapterHandle handle, abi::AdapterState state);
  abi::Bool get_configuration(abi::AdapterHandle handle, abi::WgInterface* config, std::uint32_t* bytes);
  abi::Bool set_configuration(abi::AdapterHandle handle, const abi::WgInterface* config, std::uint32_t bytes);

 private:
  struct Handle {
    std::string name;
    bool created = false;
  };
  Adapter* find(abi::AdapterHandle handle);
  // With the mutex held.
  void erase_adapter(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, Adapter> adapters_;
  std::map<abi::AdapterHandle, Handle> handles_;
  std::vector<std::string> calls_;
  abi::LoggerCallback logger_ = nullptr;
  std::function<void(std::uint64_t)> gone_;
  std::optional<std::uint32_t> create_error_;
  bool refuse_configuration_ = false;
  bool refuse_state_ = false;
  bool clamp_keys_ = false;
  SizeAnswer size_answer_ = SizeAnswer::Normal;
  std::uintptr_t next_handle_ = 0x1000;
  std::uint64_t next_luid_ = 0x35000001000000;
};

}  // namespace manager::wireguard::testing
