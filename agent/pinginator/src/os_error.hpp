#pragma once
// The text of an operating-system error as the probes report it: the
// system's message, then " (os error N)".

#include <string>

#include <boost/system/error_code.hpp>

#include "base/error/error.hpp"

namespace pinginator {

base::Error os_error(int error_number);
// System errors as above; others (end of stream, TLS) with their own text.
base::Error io_error(const boost::system::error_code& ec);

}  // namespace pinginator
