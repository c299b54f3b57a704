#pragma once
// Secrets for mg-tray: never from the command line, where every user of the
// machine can read them.

#include <optional>
#include <string_view>

#include "base/secret/secret.hpp"

namespace mg_tray {

// The value of the environment variable `variable` when it is set and not
// empty, else the first line of standard input (none at its end). On a
// terminal, `prompt` goes to standard error first and the line is read with
// echo off; the terminal gets its settings back however the read ends, a
// signal that ends the program included.
std::optional<base::Secret> read_secret(const char* variable, std::string_view prompt);

}  // namespace mg_tray
