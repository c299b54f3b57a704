#pragma once
// A Windows account as the agent knows it: its name, its domain and its SID
// text. The SID keys the user's tenancy and database rows; the display form
// "name@domain" is what the tray shows among the active users.

#include <string>

#include <boost/describe/class.hpp>

namespace manager::platform {

struct OsUser {
  std::string name;
  std::string domain;
  std::string sid;

  // "name@domain".
  std::string display() const { return name + "@" + domain; }

  friend bool operator==(const OsUser&, const OsUser&) = default;
};
BOOST_DESCRIBE_STRUCT(OsUser, (), (name, domain, sid))

}  // namespace manager::platform
