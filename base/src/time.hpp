// Calendar dates ("%Y-%m-%d") and RFC 3339 timestamps.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_base {

// A proleptic Gregorian calendar date, held as days since 1970-01-01.
class CalendarDate {
 public:
  CalendarDate() = default;
  static CalendarDate from_days(std::int64_t days_since_epoch) {
    return CalendarDate(days_since_epoch);
  }
  // Exactly four digits, '-', two digits, '-', two digits, naming a real day.
  static Result<CalendarDate, std::string> parse(std::string_view text);
  static CalendarDate from_ymd(int y, unsigned m, unsigned d);
  // The UTC date of a point in time.
  static CalendarDate of(std::chrono::system_clock::time_point t);

  std::string to_string() const;
  std::int64_t days() const { return days_; }
  CalendarDate plus_days(std::int64_t n) const { return CalendarDate(days_ + n); }
  // Midnight UTC at the start of this date.
  std::chrono::system_clock::time_point midnight() const;

  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;

 private:
  explicit CalendarDate(std::int64_t d) : days_(d) {}
  std::int64_t days_ = 0;
};

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 date-time with any offset ("Z", "z" or +hh:mm / -hh:mm), optional
// fraction (up to 9 digits, kept to microseconds), 'T' or 't' as separator.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

// UTC text "YYYY-MM-DDTHH:MM:SS" + (frac_digits > 0 ? "." + digits : "") + "Z".
// frac_digits is 0, 3 or 6.
std::string format_rfc3339_utc(Timestamp t, int frac_digits = 0);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, int frac_digits = 0);

}  // namespace kelvro_base
