/*
 * Converts text to and from day counts since 1970-01-01 and UTC timestamps in microseconds. Both
 * parsers read digits at fixed positions and share one date check, and they report bad text as an
 * error value. Formatting floors a timestamp to its day first and then splits the rest into a time
 * of day. The functions share no state.
 */
#include "base/src/time.hpp"

#include <date/date.h>

#include <cstdio>

namespace kelvro_base {

namespace {

// Signs, spaces and running past the end all fail. out is written only on success, so a caller
// must test the result before reading it.
bool digits(std::string_view t, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > t.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  out = v;
  return true;
}

// Looks at the first ten characters only, so parse_rfc3339 can hand over a whole timestamp.
// CalendarDate::parse checks the exact length itself.
bool parse_ymd(std::string_view t, date::year_month_day& out) {
  int y, m, d;
  if (t.size() < 10 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, m) || t[7] != '-' ||
      !digits(t, 8, 2, d))
    return false;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                           date::day{static_cast<unsigned>(d)}};
  // Month and day ranges are settled here: 2026-02-29 has the right shape but is refused, as 2026
  // is not a leap year.
  if (!ymd.ok()) return false;
  out = ymd;
  return true;
}

}  // namespace

Result<CalendarDate, std::string> CalendarDate::parse(std::string_view text) {
  date::year_month_day ymd;
  if (text.size() != 10 || !parse_ymd(text, ymd))
    return fail("invalid calendar date `" + std::string(text) + "`, expected YYYY-MM-DD");
  return CalendarDate(date::sys_days(ymd).time_since_epoch().count());
}

CalendarDate CalendarDate::from_ymd(int y, unsigned m, unsigned d) {
  return CalendarDate(
      date::sys_days(date::year{y} / date::month{m} / date::day{d}).time_since_epoch().count());
}

CalendarDate CalendarDate::of(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past, so one second before 1970 is day -1; truncation would give day
  // 0.
  return CalendarDate(date::floor<date::days>(t).time_since_epoch().count());
}

std::string CalendarDate::to_string() const {
  date::year_month_day ymd{date::sys_days{date::days{days_}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::chrono::system_clock::time_point CalendarDate::midnight() const {
  return std::chrono::system_clock::time_point(date::sys_days{date::days{days_}});
}

Result<Timestamp, std::string> parse_rfc3339(std::string_view t) {
  auto bad = [&] { return fail("invalid RFC 3339 timestamp `" + std::string(t) + "`"); };
  date::year_month_day ymd;
  if (!parse_ymd(t, ymd)) return bad();
  if (t.size() < 20 || (t[10] != 'T' && t[10] != 't')) return bad();
  int hh, mm, ss;
  if (!digits(t, 11, 2, hh) || t[13] != ':' || !digits(t, 14, 2, mm) || t[16] != ':' ||
      !digits(t, 17, 2, ss))
    return bad();
  // Second 60 admits leap seconds. The sum below carries it over, so 23:59:60 becomes 00:00:00 of
  // the next day.
  if (hh > 23 || mm > 59 || ss > 60) return bad();
  std::size_t i = 19;
  std::int64_t micros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    int n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the sixth are counted but dropped: .123456789 gives 123456. The padding loop
      // below turns .5 into 500000.
      if (n < 6) micros = micros * 10 + (t[i] - '0');
      ++n;
      ++i;
    }
    // Refuses a dot with no digits after it, and more than nine digits.
    if (i == start || n > 9) return bad();
    for (; n < 6; ++n) micros *= 10;
  }
  if (i >= t.size()) return bad();
  int offset_min = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !digits(t, i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // Signed minutes east of UTC: +09:00 gives 540 and -05:30 gives -330.
    offset_min = (oh * 60 + om) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size()) return bad();
  using namespace std::chrono;
  // The offset is subtracted to reach UTC, so 09:00 at +09:00 becomes 00:00.
  auto tp = date::sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros) -
            minutes(offset_min);
  return Timestamp(duration_cast<microseconds>(tp.time_since_epoch()));
}

std::string format_rfc3339_utc(Timestamp t, int frac_digits) {
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative before 1970: one microsecond before the epoch is
  // 23:59:59.999999 on 1969-12-31.
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<microseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  long long us = tod.subseconds().count();
  if (frac_digits == 3) {
    // Cut, not rounded: 999999 microseconds print as .999, so the seconds never need a carry.
    std::snprintf(buf, sizeof buf, ".%03lld", us / 1000);
    out += buf;
  } else if (frac_digits == 6) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    out += buf;
  }
  out += "Z";
  return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, int frac_digits) {
  return format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::microseconds>(
          std::chrono::sys_time<std::chrono::system_clock::duration>(t.time_since_epoch())),
      frac_digits);
}

}  // namespace kelvro_base
