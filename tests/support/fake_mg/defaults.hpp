#pragma once
// The default answers of the fake service: what a working management
// service, identity platform and storage service would say.

#include <string>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

void install_default_routes(FakeMg& server);

// A zone's tunnel configuration as the peer-connect and teleport answers
// carry it.
std::string config_response_json(bool teleported);

}  // namespace fake_mg
