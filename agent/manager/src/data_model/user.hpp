#pragma once
// What the management service says about the signed-in user; pushed over
// the WebSocket (message "user"), kept by the user's tenancy.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

namespace manager::data_model {

struct MgUser {
  std::string id;
  std::string email;
  std::optional<std::string> mfa_mode;  // the user's kind of second factor
  bool can_use_agent = false;
  bool can_teleport = false;

  friend bool operator==(const MgUser&, const MgUser&) = default;
};
BOOST_DESCRIBE_STRUCT(MgUser, (), (id, email, mfa_mode, can_use_agent, can_teleport))

}  // namespace manager::data_model
