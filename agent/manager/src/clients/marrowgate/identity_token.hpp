#pragma once
// The user principal name in a single-sign-on identity token, read before
// the token is sent to the management service, so that the allow list can
// be applied to the user first.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace manager::clients::marrowgate {

// The token's "upn" claim. The token is decoded as a JWT without checking
// its signature (the management service checks the token itself); it must
// hold an integer "exp" no more than 60 s before `now`. Errors read
// "Unable to decode token! " and the decoder's error in its diagnostic form.
base::Result<std::string, base::Error> decode_upn(std::string_view identity_token,
                                                  std::chrono::system_clock::time_point now);

}  // namespace manager::clients::marrowgate
