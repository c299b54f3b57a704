/*
 * Loads the WireGuard driver library, resolves its entry points and wraps its C calls in owning
 * C++ objects. A loaded module is shared: the adapter handles and name holds keep its library
 * object alive, and the last one to go unloads it. Opening or creating an adapter first registers
 * the logger, whose callback turns driver messages into log lines and also wakes the adapter-end
 * watches. Three kinds of lock are used, one for the module table, one for the watch list and one
 * per library for held names.
 */
#include "manager/src/wireguard/driver.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/codec/utf.hpp"
#include "base/log/log.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::wireguard";

// One object per loaded module, so that the logger is registered once per
// library however many tunnels load it.
std::mutex g_modules_mutex;
// Keyed by the dlopen handle, which is the same for repeated loads of one library. The weak
// pointers keep the table from holding a library loaded by itself.
std::map<void*, std::weak_ptr<DriverLibrary>> g_modules;

// The adapter-end watches; a watch that is dropped expires here.
std::mutex g_end_watches_mutex;
std::vector<std::weak_ptr<std::function<void()>>> g_end_watches;

// Expired watches are pruned and live ones pinned in one pass under the lock. Since `live` holds
// strong references, a callback already collected can still run once after its owner has dropped
// the watch.
void notify_adapter_end() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(g_end_watches_mutex);
    std::erase_if(g_end_watches, [&](const auto& watch) {
      auto callback = watch.lock();
      if (!callback) return true;
      live.push_back(std::move(callback));
      return false;
    });
  }
  // Outside the lock: a callback may drop its own watch.
  for (const auto& callback : live) (*callback)();
}

void driver_logger(abi::LoggerLevel level, std::uint64_t /*timestamp*/, const char16_t* message) {
  // A null message gives no line, so the early return also keeps the string view below from being
  // built on a null pointer.
  const auto line = driver_log_line(level, message);
  if (!line) return;
  // Only an error-level message counts as the notice. It is still logged afterwards, like other
  // errors.
  if (level == abi::kLogError && std::u16string_view(message).starts_with(abi::kAdapterEndedNotice)) {
    notify_adapter_end();
  }
  if (line->error) {
    MG_ERROR("{}", line->text);
  } else {
    MG_DEBUG("{}", line->text);
  }
}

std::u16string wide(std::string_view text) {
  auto converted = base::codec::utf8_to_utf16(text);
  // Our names are fixed ASCII texts; anything else is a programming error.
  return converted ? std::move(*converted) : std::u16string();
}

}  // namespace

// The pointers lead into this very object, so they are valid only while it stays in place. Their
// order must match `abi::kEntryPointNames`, because the loaders pair the two by index and a swap
// would put a function behind the wrong signature.
std::array<void**, 12> DriverEntryPoints::slots() {
  // The function pointers are stored and read as object pointers, as dlsym
  // gives them.
  return {reinterpret_cast<void**>(&create_adapter),      reinterpret_cast<void**>(&open_adapter),
          reinterpret_cast<void**>(&close_adapter),       reinterpret_cast<void**>(&get_adapter_luid),
          reinterpret_cast<void**>(&get_running_driver_version), reinterpret_cast<void**>(&delete_driver),
          reinterpret_cast<void**>(&set_logger),          reinterpret_cast<void**>(&set_adapter_logging),
          reinterpret_cast<void**>(&get_adapter_state),   reinterpret_cast<void**>(&set_adapter_state),
          reinterpret_cast<void**>(&get_configuration),   reinterpret_cast<void**>(&set_configuration)};
}

base::Result<std::shared_ptr<DriverLibrary>> DriverLibrary::load(const std::filesystem::path& path) {
  if (!path.is_absolute()) return base::fail("not an absolute path: " + path.string());
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
  // the library's symbols out of the lookup of others.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return base::fail(reason != nullptr ? reason : "dlopen failed");
  }
  // Held until the new object is in the table, so that two threads loading the same library cannot
  // each build an object for it.
  std::lock_guard lock(g_modules_mutex);
  if (auto it = g_modules.find(module); it != g_modules.end()) {
    // An expired entry belongs to an object whose destructor has not yet reached the table. The
    // load then goes on with its own dlopen reference and overwrites the entry.
    if (auto shared = it->second.lock()) {
      ::dlclose(module);  // the object already holds this module
      return shared;
    }
  }
  DriverEntryPoints api;
  const auto slots = api.slots();
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    ::dlerror();
    void* symbol = ::dlsym(module, abi::kEntryPointNames[i]);
    if (symbol == nullptr) {
      const char* reason = ::dlerror();
      // The text is copied before dlclose, since a later dl call may overwrite the buffer that
      // dlerror returned.
      std::string text = reason != nullptr ? reason : fmt::format("{}: undefined symbol", abi::kEntryPointNames[i]);
      ::dlclose(module);
      return base::fail(std::move(text));
    }
    *slots[i] = symbol;
  }
  // Plain `new`, because std::make_shared cannot reach the private constructor.
  std::shared_ptr<DriverLibrary> library(new DriverLibrary(module, api));
  g_modules[module] = library;
  return library;
}

base::Result<std::shared_ptr<DriverLibrary>> DriverLibrary::from_entry_points(const DriverEntryPoints& api) {
  // The copy is needed because `slots()` is not const. A null module marks the object as not
  // loaded, so its destructor neither touches the table nor calls dlclose.
  DriverEntryPoints copy = api;
  const auto slots = copy.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (*slots[i] == nullptr) return base::fail(fmt::format("{}: undefined symbol", abi::kEntryPointNames[i]));
  }
  return std::shared_ptr<DriverLibrary>(new DriverLibrary(nullptr, api));
}

DriverLibrary::~DriverLibrary() {
  if (module_ == nullptr) return;
  {
    std::lock_guard lock(g_modules_mutex);
    // Erases the entry only if it is expired: another load may have put a live object under the
    // same handle in the meantime. The dlclose that follows gives back just this object's
    // reference.
    if (auto it = g_modules.find(module_); it != g_modules.end() && it->second.expired()) g_modules.erase(it);
  }
  ::dlclose(module_);
}

std::optional<AdapterNameHold> AdapterNameHold::take(std::shared_ptr<DriverLibrary> library, std::string_view name) {
  {
    const std::lock_guard lock(library->held_names_mutex_);
    // A failed insert means the name is taken, so test and claim are one step under the lock.
    if (!library->held_names_.emplace(name).second) return std::nullopt;
  }
  return AdapterNameHold(std::move(library), std::string(name));
}

AdapterNameHold& AdapterNameHold::operator=(AdapterNameHold&& other) noexcept {
  if (this != &other) {
    // The old name is released first; otherwise it would stay in the set with no hold left to
    // remove it.
    let_go();
    library_ = std::move(other.library_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void AdapterNameHold::let_go() {
  // A moved-from hold holds nothing.
  if (!library_) return;
  {
    const std::lock_guard lock(library_->held_names_mutex_);
    library_->held_names_.erase(name_);
  }
  // Comes after the lock's scope has ended: this may be the last reference, and the mutex lives
  // inside the library it would destroy.
  library_.reset();
}

void DriverLibrary::register_logger_once() {
  std::call_once(logger_registered_, [this] { api_.set_logger(&driver_logger); });
}

AdapterEndWatch watch_adapter_ends(std::function<void()> on_end) {
  // The list gets only a weak reference, so the returned pointer alone decides how long the watch
  // lasts.
  auto watch = std::make_shared<std::function<void()>>(std::move(on_end));
  std::lock_guard lock(g_end_watches_mutex);
  g_end_watches.push_back(watch);
  return watch;
}

base::Result<std::shared_ptr<DriverLibrary>> load_driver_library(const std::filesystem::path& directory) {
  auto library = DriverLibrary::load(directory / kDriverLibraryFile);
  if (!library) return base::fail("Failed to load tunnel dll", std::move(library.error()));
  return library;
}

std::optional<DriverLogLine> driver_log_line(std::uint32_t level, const char16_t* message) {
  if (message == nullptr) return std::nullopt;
  const std::string text = base::codec::utf16_to_utf8_lossy(message);
  switch (level) {
    case abi::kLogInfo: return DriverLogLine{false, "wireguard [info]: " + text};
    case abi::kLogWarn: return DriverLogLine{false, "wireguard [warn]: " + text};
    case abi::kLogError:
      // Opening an adapter that is not there yet is the normal first step.
      return DriverLogLine{text.find("Failed to find matching adapter name") == std::string::npos,
                           "wireguard [error]: " + text};
    // An unknown level counts as an error: level 7 with text "x" gives "wireguard: x (with invalid
    // log level 7)".
    default: return DriverLogLine{true, fmt::format("wireguard: {} (with invalid log level {})", text, level)};
  }
}

AdapterHandle::AdapterHandle(AdapterHandle&& other) noexcept
    : library_(std::move(other.library_)), handle_(std::exchange(other.handle_, nullptr)) {}

AdapterHandle& AdapterHandle::operator=(AdapterHandle&& other) noexcept {
  if (this != &other) {
    close();
    library_ = std::move(other.library_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

AdapterHandle::~AdapterHandle() { close(); }

void AdapterHandle::close() {
  // The handle goes before the library reference, because dropping the last reference unloads the
  // code that close_adapter runs in. Exchanging it for null makes a second close do nothing.
  if (handle_ != nullptr) library_->api().close_adapter(std::exchange(handle_, nullptr));
  library_.reset();
}

platform::Luid AdapterHandle::luid() const {
  std::uint64_t luid = 0;
  library_->api().get_adapter_luid(handle_, &luid);
  return luid;
}

void AdapterHandle::set_logging(AdapterLogging mode) const {
  (void)library_->api().set_adapter_logging(handle_, static_cast<abi::AdapterLogState>(mode));
}

bool AdapterHandle::set_state(bool up) const {
  return library_->api().set_adapter_state(handle_, up ? abi::kAdapterStateUp : abi::kAdapterStateDown) != 0;
}

std::optional<bool> AdapterHandle::is_up() const {
  abi::AdapterState state = abi::kAdapterStateDown;
  if (library_->api().get_adapter_state(handle_, &state) == 0) return std::nullopt;
  return state == abi::kAdapterStateUp;
}

base::Result<void> AdapterHandle::set_configuration(const InterfaceConfig& config) const {
  const auto buffer = encode_configuration(config);
  // The buffer's storage is suitably aligned for the records (operator new).
  const auto* records = reinterpret_cast<const abi::WgInterface*>(buffer.data());
  if (library_->api().set_configuration(handle_, records, static_cast<std::uint32_t>(buffer.size())) == 0) {
    return base::fail("WireGuardSetConfiguration failed");
  }
  return {};
}

base::Result<InterfaceConfig> AdapterHandle::get_configuration() const {
  std::uint32_t size = 0;
  // Cleared so that a 234 left by an earlier call is not taken for this one's answer. The first
  // call passes no buffer and is expected to fail, writing back the size needed.
  errno = 0;
  if (library_->api().get_configuration(handle_, nullptr, &size) != 0) return base::fail("WireGuardGetConfiguration failed");
  if (errno != static_cast<int>(abi::kErrorMoreData)) return base::fail("didn't request more data");
  if (size == 0) return base::fail("didn't update size");
  // Rounded up to whole WgInterface elements, which also gives the 8-byte alignment the records
  // need. 240 bytes take 3 elements of 80, 241 take 4.
  std::vector<abi::WgInterface> storage((size + sizeof(abi::WgInterface) - 1) / sizeof(abi::WgInterface));
  if (library_->api().get_configuration(handle_, storage.data(), &size) == 0) {
    return base::fail("WireGuardGetConfiguration failed");
  }
  if (size == 0) return base::fail("GetConfig gave size 0");
  // The second call may write back another size, so it is capped at the storage to keep the span
  // inside it.
  const std::size_t filled = std::min<std::size_t>(size, storage.size() * sizeof(abi::WgInterface));
  return decode_configuration(std::as_bytes(std::span(storage)).first(filled));
}

base::Result<AdapterHandle> open_adapter(const std::shared_ptr<DriverLibrary>& library, std::string_view name) {
  // Done before the call so that the driver's messages about this very open reach the log.
  library->register_logger_once();
  const std::u16string wide_name = wide(name);
  abi::AdapterHandle handle = library->api().open_adapter(wide_name.c_str());
  if (handle == nullptr) return base::fail("WireGuardOpenAdapter failed");
  return AdapterHandle(library, handle);
}

base::Result<AdapterHandle, CreateAdapterError> create_adapter(const std::shared_ptr<DriverLibrary>& library,
                                                               std::string_view name, std::string_view tunnel_type,
                                                               const platform::Guid& requested_guid) {
  library->register_logger_once();
  const std::u16string wide_name = wide(name);
  const std::u16string wide_type = wide(tunnel_type);
  abi::Guid guid{};
  const auto bytes = requested_guid.bytes();
  std::memcpy(&guid, bytes.data(), sizeof guid);
  // Cleared so that `last_error` is 0, not a leftover, when the library fails without setting a
  // code.
  errno = 0;
  abi::AdapterHandle handle = library->api().create_adapter(wide_name.c_str(), wide_type.c_str(), &guid);
  if (handle == nullptr) return base::unexpected(CreateAdapterError{static_cast<std::uint32_t>(errno)});
  return AdapterHandle(library, handle);
}

}  // namespace manager::wireguard
