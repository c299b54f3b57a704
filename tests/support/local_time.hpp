#pragma once
// A tray's local wall-clock times (a pause's deadline) against the machine's
// clock.

#include <ctime>

namespace tests::support {

// Seconds from `from` until the local time `until` (negative when earlier),
// in the machine's time zone. `until` is an ipc::LocalDateTime (anything with
// its calendar accessors), taken as a parameter so that this folder's
// libraries need not link the pipe's records.
template <class LocalDateTime>
long seconds_until(const LocalDateTime& until, std::time_t from) {
  std::tm fields{};
  fields.tm_year = until.year() - 1900;
  fields.tm_mon = static_cast<int>(until.month()) - 1;
  fields.tm_mday = static_cast<int>(until.day());
  fields.tm_hour = static_cast<int>(until.hour());
  fields.tm_min = static_cast<int>(until.minute());
  fields.tm_sec = static_cast<int>(until.second());
  fields.tm_isdst = -1;
  return static_cast<long>(std::mktime(&fields) - from);
}

}  // namespace tests::support
