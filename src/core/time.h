// Points in time with a zone offset, written and read as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time with the host's local zone offset.
  static Time now();
  // A point given as Unix seconds and nanoseconds, shown at the given offset
  // (seconds east of UTC).
  static Time fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds);
  // The same point shown at the host's local offset for that instant.
  Time local() const;
  // The same point shown in UTC ("Z").
  Time utc() const;

  bool isZero() const;
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }
  // UTC ("Z") rather than a numeric offset of zero.
  bool isUTC() const { return utc_; }

  // Wall-clock fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil civil() const;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped, the
  // offset as +hh:mm/-hh:mm or "Z" when UTC (Go's RFC3339Nano).
  std::string rfc3339Nano() const;
  // RFC 3339 without fractional seconds (Go's RFC3339).
  std::string rfc3339() const;

  // Reads RFC 3339 text (fraction optional; "Z", "z" or a numeric offset),
  // keeping the offset it was written with.
  static Result<Time> parseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.seconds_ != b.seconds_ ? a.seconds_ < b.seconds_ : a.nanos_ < b.nanos_;
  }

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

}  // namespace tovan
