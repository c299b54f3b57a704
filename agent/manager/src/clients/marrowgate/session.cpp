/*
 * Builds an ApiSession from a token pair and handles its expiry time. The claims are decoded from
 * the access token, their strings are moved into the session, and the expiry is brought into a
 * range that format_expiry can print as a calendar date.
 */
#include "manager/src/clients/marrowgate/session.hpp"

#include <fmt/format.h>

#include "manager/src/data_model/claims.hpp"

namespace manager::clients::marrowgate {

namespace {

using namespace std::chrono;

// The bounds are the first and last second of the years std::chrono::year can hold.
constexpr std::int64_t kEarliest = sys_seconds(sys_days(year(-32767) / January / 1)).time_since_epoch().count();
constexpr std::int64_t kLatest =
    sys_seconds(sys_days(year(32767) / December / 31) + hours(23) + minutes(59) + seconds(59))
        .time_since_epoch()
        .count();

}  // namespace

std::chrono::sys_seconds expiry_from_exp(std::int64_t exp) {
  // Checked on the raw integer, before any conversion to a date; both bounds are themselves
  // accepted.
  if (exp < kEarliest || exp > kLatest) return sys_seconds{};
  return sys_seconds(seconds(exp));
}

std::string format_expiry(std::chrono::sys_seconds expires_at) {
  // floor rounds towards the past, so times before 1970 work: -1 s falls on 1969-12-31 with 86399
  // s left, printed as 23:59:59.
  const sys_days day = floor<days>(expires_at);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(expires_at - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

base::Result<ApiSession, base::Error> decode_session_tokens(const base::Secret& access,
                                                            const std::optional<base::Secret>& refresh) {
  auto claims = data_model::decode_claims(access.expose());
  if (!claims) return std::unexpected(base::Error::from(claims.error()));
  // After the decoding, so that a token that does not decode says so first.
  if (!refresh) return base::fail("missing refresh");

  ApiSession session;
  session.user_id = std::move(claims->user.id);
  session.access_token = access;
  session.refresh_token = *refresh;
  session.company = std::move(claims->company);
  session.user_name = std::move(claims->user.email);
  if (!claims->user.first_name.empty() && !claims->user.last_name.empty()) {
    session.display_name = claims->user.first_name + " " + claims->user.last_name;
  }
  session.expires_at = expiry_from_exp(claims->exp);
  return session;
}

}  // namespace manager::clients::marrowgate
