// Times as the stored files hold them: an instant plus the zone offset it was
// written in, covering year 1 (the zero time) to year 9999, RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qvl {

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nsec;
  int weekday;  // 0 = Sunday
};

class Time {
 public:
  // Seconds from 1970 to the first instant of year 1 in UTC: the zero time.
  static constexpr int64_t kZeroSec = -62135596800LL;

  Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMicro(int64_t usec) { return Unix(0, usec * 1000); }
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Year, month (1-12), day, hour, minute, second, nanoseconds, at `offset`
  // seconds east of UTC. Out-of-range fields are normalised.
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec = 0,
                   int32_t offset = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixMicros() const { return sec_ * 1000000 + nsec_ / 1000; }
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point Sys() const;

  Time UTC() const { return In(0); }
  Time In(int32_t offset) const;
  // The same instant in the machine's local zone.
  Time Local() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, held at nanoseconds' min or max where it doesn't fit (as
  // between the zero time and today).
  std::chrono::nanoseconds Sub(const Time& other) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Instants compare; the offset takes no part.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend bool operator<(const Time& a, const Time& b) { return a.Before(b); }

  // Calendar fields in the time's own offset.
  Civil Fields() const;

  // RFC 3339 with fractional seconds only when there are any (trailing zeros
  // dropped); "Z" for offset zero.
  std::string RFC3339() const;
  static Result<Time> ParseRFC3339(std::string_view s);

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Days from 1970-01-01 to the civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace qvl
