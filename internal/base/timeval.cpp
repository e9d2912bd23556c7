/*
 * Converts between calendar dates, RFC 3339 text and instants kept as seconds since 1970 plus
 * nanoseconds. Date and ParseRFC3339 go through DaysFromCivil to Unix, which brings the
 * nanoseconds into 0 to 999999999; RFC3339 goes back through Fields and CivilFromDays. The zone
 * offset, in seconds east of UTC, changes the fields shown and not the instant. Divisions that may
 * meet negative values round down, so times before 1970 work too.
 */
#include "base/timeval.h"

#include <ctime>

#include <fmt/format.h>

namespace qvl {

// Counts days from 1970-01-01 in years that begin in March, which puts the leap day last. Years
// are grouped in eras of 400, each 146097 days long. For 1970-01-01, y becomes 1969, era 4, yoe
// 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11; the 153 / 5 steps reproduce the run of 31 and 30
  // day months.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March years and eras.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On an era's last day, 146096, this gives
  // 145999 / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {
// Rounds towards minus infinity where C++ division rounds towards zero: -1 over 86400 is -1, not
// 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Carries nanoseconds of either sign into the seconds: Unix(0, -1) is second -1 with 999999999
// nanoseconds.
Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) +
                                                                       std::chrono::nanoseconds(nsec_)));
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec, int32_t offset) {
  // Normalise the month into 1..12, carrying into the year; the rest carries
  // through plain seconds arithmetic.
  int64_t m0 = month - 1;
  // Month 14 gives m0 = 13, which becomes February of the next year.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  // The fields are local time, so the offset comes off: 02:00 at +7200 is midnight UTC.
  const int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  Time t = Unix(secs, nsec);
  t.offset_ = offset;
  return t;
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Local() const {
  // Outside what time_t and the zone database describe, fall back to UTC.
  if (sec_ < -(int64_t{1} << 40) || sec_ > (int64_t{1} << 40)) return In(0);
  time_t tt = static_cast<time_t>(sec_);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return In(0);
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // The remainder takes the sign of d and may make the nanoseconds negative; Unix borrows a second
  // for it.
  Time t = Unix(sec_ + n / 1000000000, int64_t{nsec_} + n % 1000000000);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Nanoseconds reach only some 292 years either way, and the zero time (year
  // 1) is further than that from today: a sweep's first "now minus the last
  // time" must come out as very long ago, not wrap around into the future.
  // Worked out in 128 bits and held at the ends of the range.
  using ns = std::chrono::nanoseconds;
  const __int128 d = (static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > ns::max().count()) return ns::max();
  if (d < ns::min().count()) return ns::min();
  return ns(static_cast<ns::rep>(d));
}

Civil Time::Fields() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c{};
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  // Adding 11 keeps the sum positive for days before 1970. Day 0 gives 4 and day -1 gives 3, so
  // Sunday is 0.
  c.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string Time::RFC3339() const {
  const Civil c = Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nsec_) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005" once the trailing ones
    // are dropped.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    char sign = '+';
    if (off < 0) sign = '-', off = -off;
    // Whole minutes are printed, so odd seconds of an offset are lost.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {
// Reads exactly n digits and checks the bounds itself; out is set only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("parsing time \"{}\": {}", std::string(s.substr(0, 64)), why)));
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index, so the separators can be read without
  // further checks.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return bad("not RFC 3339");
  if (month < 1 || month > 12) return bad("month out of range");
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second, written as 60, is refused.
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      // After nine digits scale is 0, so further digits are accepted but cut off, not rounded. A
      // fraction of .25 gives 250000000.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing fraction");
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // -03:30 becomes -12600, which Date subtracts to reach UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  return Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace qvl
