#pragma once
// The host name the tray shows: read from the system once per process and
// kept, whatever came of it. A failed read gives the empty name, logged once
// (WARN "failed to read hostname: " and the system error code) and never
// retried.

#include <functional>
#include <mutex>
#include <string>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager {

class HostNameCell {
 public:
  using Source = std::function<base::Result<std::string, platform::OsError>()>;

  explicit HostNameCell(Source source) : source_(std::move(source)) {}

  // The name; the first call reads it (concurrent first callers wait for it).
  const std::string& get();

 private:
  Source source_;
  std::once_flag once_;
  std::string name_;
};

// The process's cell over the machine's host name.
std::string device_hostname();

}  // namespace manager
