#pragma once
// The registered services, by name whatever its case, in the order of their
// lower-case names, and the lines `query` and `list` answer with.

#include <map>
#include <string>
#include <string_view>

#include "manager/src/platform/linux/scm_wire.hpp"
#include "service.hpp"

namespace mg_scm {

// Not empty, at most 256 characters, no slash, backslash or NUL.
bool valid_name(std::string_view name);

class ServiceTable {
 public:
  using Map = std::map<std::string, ServicePtr>;

  // The service registered under `name`; none when there is none.
  ServicePtr find(std::string_view name) const;
  // Registers `service` under its name, which must be free.
  void add(ServicePtr service);
  // A service marked for deletion goes once it is stopped and its last
  // handle is closed.
  void remove_if_done(const ServicePtr& service);
  // Some service's process has not been reaped yet.
  bool any_process() const;

  // `query`: "state=... exit=...", then every status report kept.
  static manager::platform::scm_wire::Message query_lines(const Service& service);
  // `list`: one line per service.
  manager::platform::scm_wire::Message list_lines() const;

  Map::iterator begin() { return services_.begin(); }
  Map::iterator end() { return services_.end(); }
  Map::const_iterator begin() const { return services_.begin(); }
  Map::const_iterator end() const { return services_.end(); }

 private:
  Map services_;
};

}  // namespace mg_scm
