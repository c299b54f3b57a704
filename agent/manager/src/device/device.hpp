#pragma once
// Device facts from WMI and the registry: COM's set-up on a thread, the
// worker-thread pattern of WMI queries, the system drive's full-disk
// encryption, and the operating system, manufacturer, model and serial
// number that the device metadata names.
//
// Every WMI query runs on an operating-system thread of its own: it sets COM
// up, connects, queries, hands exactly one result to the waiting task over a
// one-shot channel (or nothing, when it could not get that far) and ends. The
// waiting task maps "nothing" to its default; it never sees an error.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/platform/registry.hpp"
#include "manager/src/platform/wmi.hpp"

namespace manager::device {

// COM on the calling thread as a single-threaded apartment, then the
// process's COM security. A thread already set up in the other mode counts
// as set up; security already set counts as set. Errors:
// "CoInitializeEx failed: <description>", "CoInitializeSecurity failed:
// <HRESULT in signed decimal>" (COM is then uninitialised once).
base::Result<void> init_com_security(platform::Com& com);

// What a WMI worker thread uses. Shared, since the thread may outlive the
// task that started it.
struct WmiAccess {
  std::shared_ptr<platform::Com> com;
  std::shared_ptr<platform::Wmi> wmi;
};

// Starts `body` on a new detached thread with the sending end of a one-shot
// channel and waits for its value: nothing when the thread ended without
// sending (or could not be started).
template <class T>
base::async::Awaitable<std::optional<T>> run_worker_thread(
    std::move_only_function<void(base::async::oneshot::Sender<T>)> body) {
  auto [sender, receiver] = base::async::oneshot::channel<T>();
  try {
    std::thread(std::move(body), std::move(sender)).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;  // the sender went with the failed start: nothing will come
  }
  auto value = co_await receiver.recv();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// ---- full-disk encryption ----

inline constexpr std::string_view kVolumeEncryptionNamespace = "ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption";

// The environment's WINDIR, when set and valid text.
std::optional<std::string> windir_variable();

// The protection status of the system drive: the first two characters of
// `windir` ("C:" without one). Errors: the query's, "unable to query
// encryptable volume" without a row, a WINDIR too short to name a drive.
base::Result<data_model::ProtectionStatus> fde_status(platform::WmiConnection& connection,
                                                      const std::optional<std::string>& windir);

// The worker body: sends true exactly when the system drive is Protected,
// false on any other status or failure of the query; nothing when COM or
// the connection fails.
void query_fde_status_thread(WmiAccess access, std::optional<std::string> windir,
                             base::async::oneshot::Sender<bool> result);

// Runs that worker and waits: false when it sent nothing.
base::async::Awaitable<bool> full_disk_encryption(WmiAccess access, std::optional<std::string> windir);

// ---- device information ----

inline constexpr std::string_view kDefaultNamespace = "ROOT\\CIMV2";

struct OsVersion {
  std::string os_string;   // "Windows 11 Enterprise 10.22631 (23H2)"
  std::string os_version;  // "10.22631"

  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

// From HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion":
// DisplayVersion (required), EditionID and CurrentBuildNumber (required to
// exist; texts of another type count as empty). Major version 11 from build
// 22000 on, else 10 (also for a build that is not a number).
base::Result<OsVersion> os_version_string(const platform::Registry& registry);

// "SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem": the first
// row; "unable to query computer system" without one.
base::Result<data_model::ComputerSystem> computer_system_info(platform::WmiConnection& connection);
// "Select SerialNumber From win32_bios": the first row's serial; fails
// without a row or with "serial is None" when it has none.
base::Result<std::string> bios_serial(platform::WmiConnection& connection);

struct ComputerSystemAnswer {
  std::string serial;
  data_model::ComputerSystem system;
};

// The worker body: a failed query gives empty texts for its part; COM or
// connection failures send nothing.
void query_computer_system_thread(WmiAccess access, base::async::oneshot::Sender<ComputerSystemAnswer> result);

// The metadata's device texts, empty for every source that failed.
struct DeviceFacts {
  std::string os_string;
  std::string os_version;
  std::string manufacturer;
  std::string model;
  std::string serial;
  // The computer-system record's Name.
  std::string hostname;

  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

// Reads the OS texts (a short blocking registry read, made on the blocking
// pool) and runs the computer-system worker.
base::async::Awaitable<DeviceFacts> read_device_facts(std::shared_ptr<const platform::Registry> registry,
                                                      WmiAccess access);

}  // namespace manager::device
