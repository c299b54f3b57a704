/*
 * Turns registry values and WMI rows into the facts reported about the device. Each WMI worker
 * body sets up COM, connects to its namespace, queries through query_rows and sends one value; a
 * return before that drops the sender, and the waiting coroutine falls back to false or to empty
 * texts. The reading functions return errors with a message, but the workers and coroutines drop
 * them, so a failed source costs only its own fields. The registry read needs no COM and runs on
 * the blocking pool.
 */
#include "manager/src/device/device.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/utf.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/device/device_registry.hpp"

namespace manager::device {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::device";

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// One row of "Win32_Bios".
struct Win32Bios {
  std::optional<std::string> serial_number;  // "SerialNumber"
};
BOOST_DESCRIBE_STRUCT(Win32Bios, (), (serial_number))

struct Win32BiosJson : base::json::RecordTraits {
  static constexpr bool object_only = true;
  static constexpr std::array fields{base::json::Field{.name = "serial_number", .key = "SerialNumber"}};
};
// Only declared, never defined: the JSON code needs just its return type, found by overload
// lookup. The attribute prevents a warning about an unused function in this unnamed namespace.
[[maybe_unused]] Win32BiosJson json_record(std::type_identity<Win32Bios>);

// Every row of a query read as `Row`; a row that does not read fails all.
template <class Row>
base::Result<std::vector<Row>> query_rows(platform::WmiConnection& connection, std::string_view wql) {
  auto texts = connection.query(wql);
  if (!texts) return std::unexpected(texts.error());
  std::vector<Row> rows;
  // One unreadable row discards those already read, even though the callers here use only the
  // first.
  for (const std::string& text : *texts) {
    auto row = base::json::from_text<Row>(text);
    if (!row) return base::fail(row.error().message());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The first two characters of WINDIR, "C:" without it.
base::Result<std::string> system_drive(const std::optional<std::string>& windir) {
  if (!windir) return std::string("C:");
  std::size_t end = 0;
  // Counts characters, not bytes, so that the cut does not fall inside a multi-byte one:
  // `C:\Windows` gives `C:`, while `C` or an empty text runs out and fails.
  for (int characters = 0; characters < 2; ++characters) {
    if (end >= windir->size()) return base::fail("WINDIR names no drive: " + *windir);
    end += base::codec::decode_utf8_at(*windir, end).length;
  }
  return windir->substr(0, end);
}

// A text value of the CurrentVersion key. `required_text`: the value must be
// REG_SZ text that decodes; otherwise another type gives "".
base::Result<std::string> current_version_text(const platform::RegistryKey& key, std::string_view name,
                                               bool required_text) {
  auto value = key.query_value(name);
  // An absent value is an error even when `required_text` is false.
  if (!value) return base::fail(fmt::format("{}: {}", name, value.error().message()));
  if (value->type != platform::kRegSz) return std::string();
  // Strict UTF-16: a text of lone surrogates is no text.
  std::u16string units = registry_units(value->data);
  // Registry text usually ends in a stored null character; cutting at the first one keeps it, and
  // whatever follows, out of the result.
  if (const auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  auto text = base::codec::utf16_to_utf8(units);
  if (!text) {
    if (required_text) return base::fail(fmt::format("{}: {}", name, text.error().message()));
    return std::string();
  }
  return std::move(*text);
}

std::string major_version(std::string_view build) {
  // from_chars takes no leading plus, so one is removed by hand.
  if (build.starts_with('+')) build.remove_prefix(1);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  // The number must cover the entire text: "22631" gives 11 and "19045" gives 10, as does an
  // empty, overflowing or partly numeric build such as "22631a".
  const bool whole = ec == std::errc() && end == build.data() + build.size() && !build.empty();
  return whole && number > 21999 ? "11" : "10";
}

}  // namespace

base::Result<void> init_com_security(platform::Com& com) {
  const std::int32_t initialized = com.initialize_apartment();
  // Tested before the sign check, since this code is itself negative and would otherwise count as
  // a failure. The security settings are not touched on this path.
  if (initialized == platform::kRpcEChangedMode) return {};
  if (initialized < 0) return base::fail("CoInitializeEx failed: " + com.describe(initialized));
  const std::int32_t security = com.initialize_security();
  // COM security is set once per process, so a later worker thread can get the too-late code and
  // must still go on.
  if (security >= 0 || security == platform::kRpcETooLate) return {};
  // Balances the successful initialisation above, so a failed call leaves the thread's COM count
  // as it was.
  com.uninitialize();
  return base::fail(fmt::format("CoInitializeSecurity failed: {}", security));
}

std::optional<std::string> windir_variable() {
  const char* value = std::getenv("WINDIR");
  // A value that is not valid UTF-8 counts as unset, so system_drive falls back to `C:`.
  if (value == nullptr || !base::codec::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

base::Result<data_model::ProtectionStatus> fde_status(platform::WmiConnection& connection,
                                                      const std::optional<std::string>& windir) {
  auto drive = system_drive(windir);
  if (!drive) return std::unexpected(drive.error());
  MG_DEBUG("Checking protection status on drive {}", *drive);
  auto volumes = query_rows<data_model::EncryptableVolume>(
      connection, "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '" + *drive + "'");
  if (!volumes) return std::unexpected(volumes.error());
  if (volumes->empty()) return base::fail("unable to query encryptable volume");
  MG_DEBUG("Protection status {}", base::codec::diagnostic(volumes->front()));
  return volumes->front().protection_status;
}

void query_fde_status_thread(WmiAccess access, std::optional<std::string> windir,
                             base::async::oneshot::Sender<bool> result) {
  // Returning here destroys `result` unsent, which ends the wait in run_worker_thread with no
  // value. A failed status query further down is sent as false instead.
  if (!init_com_security(*access.com)) return;
  auto connection = access.wmi->connect(kVolumeEncryptionNamespace);
  if (!connection) return;
  auto status = fde_status(**connection, windir);
  (void)std::move(result).send(status && *status == data_model::ProtectionStatus::Protected);
}

base::async::Awaitable<bool> full_disk_encryption(WmiAccess access, std::optional<std::string> windir) {
  // The body owns what it uses, because the detached thread may outlive this coroutine. `mutable`
  // lets it move its captures on to the worker, which works because it runs once.
  auto encrypted = co_await run_worker_thread<bool>(
      [access = std::move(access), windir = std::move(windir)](base::async::oneshot::Sender<bool> result) mutable {
        query_fde_status_thread(std::move(access), std::move(windir), std::move(result));
      });
  co_return encrypted.value_or(false);
}

base::Result<OsVersion> os_version_string(const platform::Registry& registry) {
  auto key = registry.open_key(platform::RegistryHive::LocalMachine, kCurrentVersion);
  if (!key) return base::fail(key.error().message());
  // The first value that fails ends the read, so the caller gets both texts or neither.
  auto display_version = current_version_text(**key, "DisplayVersion", true);
  if (!display_version) return std::unexpected(display_version.error());
  auto edition = current_version_text(**key, "EditionID", false);
  if (!edition) return std::unexpected(edition.error());
  auto build = current_version_text(**key, "CurrentBuildNumber", false);
  if (!build) return std::unexpected(build.error());
  const std::string version = "10." + *build;
  return OsVersion{fmt::format("Windows {} {} {} ({})", major_version(*build), *edition, version, *display_version),
                   version};
}

base::Result<data_model::ComputerSystem> computer_system_info(platform::WmiConnection& connection) {
  auto systems =
      query_rows<data_model::ComputerSystem>(connection, "SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem");
  if (!systems) return std::unexpected(systems.error());
  if (systems->empty()) return base::fail("unable to query computer system");
  MG_DEBUG("{}", base::codec::diagnostic(systems->front()));
  return systems->front();
}

base::Result<std::string> bios_serial(platform::WmiConnection& connection) {
  auto rows = query_rows<Win32Bios>(connection, "Select SerialNumber From win32_bios");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::fail("unable to query bios");
  // A row without a serial has its own message here, but the worker turns either failure into an
  // empty serial.
  if (!rows->front().serial_number) return base::fail("serial is None");
  return *rows->front().serial_number;
}

void query_computer_system_thread(WmiAccess access, base::async::oneshot::Sender<ComputerSystemAnswer> result) {
  if (!init_com_security(*access.com)) return;
  auto connection = access.wmi->connect(kDefaultNamespace);
  if (!connection) return;
  ComputerSystemAnswer answer;
  // The two queries are independent: a failed one leaves its texts empty, and the answer is sent
  // even when both fail.
  if (auto serial = bios_serial(**connection)) answer.serial = std::move(*serial);
  if (auto system = computer_system_info(**connection)) answer.system = std::move(*system);
  (void)std::move(result).send(std::move(answer));
}

base::async::Awaitable<DeviceFacts> read_device_facts(std::shared_ptr<const platform::Registry> registry,
                                                      WmiAccess access) {
  DeviceFacts facts;
  // The copied shared pointer keeps the registry alive while the pool thread reads it. The WMI
  // worker starts only after this read has finished.
  auto os = co_await base::async::spawn_blocking([registry] { return os_version_string(*registry); });
  if (os) {
    facts.os_string = std::move(os->os_string);
    facts.os_version = std::move(os->os_version);
  }
  auto hardware = co_await run_worker_thread<ComputerSystemAnswer>(
      [access = std::move(access)](base::async::oneshot::Sender<ComputerSystemAnswer> result) mutable {
        query_computer_system_thread(std::move(access), std::move(result));
      });
  // Without an answer these four fields stay empty, which the caller cannot tell from failed
  // queries.
  if (hardware) {
    facts.serial = std::move(hardware->serial);
    facts.manufacturer = std::move(hardware->system.manufacturer);
    facts.model = std::move(hardware->system.model);
    facts.hostname = std::move(hardware->system.name);
  }
  co_return facts;
}

}  // namespace manager::device
