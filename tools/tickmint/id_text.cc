/*
 * Splits an id into its fields and prints them as one line of text or JSON. decode takes each
 * field from the tickmint_id_* functions under the given layout, and both printers render the
 * resulting DecodedId, passing its unix_ms through iso8601_utc. That function does its own
 * calendar arithmetic, so no time zone or C library date call affects the output.
 */
#include "id_text.h"

#include <cstdio>
#include <string>

#include "tickmint.h"

namespace tickmint_cli {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date `days` after 1970-01-01, for any day count
// (H. Hinnant's civil_from_days, on 400-year eras of 146097 days).
CivilDate civil_from_days(std::int64_t days) {
  // Years start in March here, which puts the leap day last, where it shifts no other month.
  days += 719468;  // from 0000-03-01
  // Division truncates toward zero, so negative days are moved down first: day -1 gives era -1 and
  // day_of_era 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February close the March-based year, so they take the next number: days 0 gives
  // era 4, year_of_era 369 and month 1, hence 1970.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

// Floor division, so that times before 1970 fall on the day they belong to.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  // Holds for a positive divisor only.
  return quotient * divisor > value ? quotient - 1 : quotient;
}

}  // namespace

DecodedId decode(std::int64_t id, Layout layout) {
  const auto [w, s] = layout;
  // Values go in by position, so this order must follow DecodedId's.
  return {id,
          tickmint_id_tick(id, w, s),
          tickmint_id_unix_ms(id, w, s),
          tickmint_id_worker_id(id, w, s),
          tickmint_id_sequence(id, w, s),
          tickmint_id_is_rollback(id, w, s) != 0};
}

std::string iso8601_utc(std::int64_t unix_ms) {
  constexpr std::int64_t kMsPerDay = 86400000;
  const std::int64_t days = floor_div(unix_ms, kMsPerDay);
  // Never negative thanks to the floor: unix_ms -1 gives day -1 and 86399999, printed as
  // 1969-12-31T23:59:59.999Z.
  const std::int64_t ms_of_day = unix_ms - days * kMsPerDay;
  const CivilDate date = civil_from_days(days);
  // ISO 8601 wants a sign on years beyond four digits, as in +10000.
  const char* year_format = date.year > 9999 ? "+%lld" : "%04lld";
  char year[32];
  std::snprintf(year, sizeof year, year_format, static_cast<long long>(date.year));
  char rest[64];
  std::snprintf(
      rest, sizeof rest, "-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", date.month, date.day,
      static_cast<long long>(ms_of_day / 3600000), static_cast<long long>(ms_of_day / 60000 % 60),
      static_cast<long long>(ms_of_day / 1000 % 60), static_cast<long long>(ms_of_day % 1000));
  return std::string(year) + rest;
}

namespace {

const char* kind(const DecodedId& decoded) { return decoded.rollback ? "rollback" : "ordinary"; }

}  // namespace

std::string text_line(const DecodedId& d) {
  return "id=" + std::to_string(d.id) + " tick=" + std::to_string(d.tick) +
         " time=" + iso8601_utc(d.unix_ms) + " worker_id=" + std::to_string(d.worker_id) +
         " sequence=" + std::to_string(d.sequence) + " kind=" + kind(d) + "\n";
}

std::string json_line(const DecodedId& d) {
  // The id is quoted because JSON readers that keep numbers as doubles round integers above 2^53.
  return "{\"id\":\"" + std::to_string(d.id) + "\",\"tick\":" + std::to_string(d.tick) +
         ",\"unix_ms\":" + std::to_string(d.unix_ms) + ",\"time\":\"" + iso8601_utc(d.unix_ms) +
         "\",\"worker_id\":" + std::to_string(d.worker_id) +
         ",\"sequence\":" + std::to_string(d.sequence) + ",\"kind\":\"" + kind(d) + "\"}\n";
}

}  // namespace tickmint_cli
