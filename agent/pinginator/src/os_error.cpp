/*
 * Turns error numbers and Boost error codes into `base::Error` texts; codes of the system category
 * go through `os_error`, which appends the number.
 */
#include "pinginator/src/os_error.hpp"

#include <cstring>

#include <boost/system/system_category.hpp>

namespace pinginator {

base::Error os_error(int error_number) {
  char buffer[256];
  // GNU `strerror_r` may leave `buffer` unused, so only the returned pointer counts.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return base::Error(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

base::Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return base::Error(ec.message());
}

}  // namespace pinginator
