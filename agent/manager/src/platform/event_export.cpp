/*
 * Puts a failed subscription's code into words: 5 gives "err subscribing 5".
 */
#include "manager/src/platform/event_export.hpp"

namespace manager::platform {

std::string SubscribeError::message() const { return "err subscribing " + std::to_string(code); }

}  // namespace manager::platform
