// Time points with a zone offset and their RFC 3339 text, computed with
// proleptic Gregorian day arithmetic so that years 1 to 9999 all work.
#include "core/time.h"

#include <cstdio>
#include <ctime>

#include "core/quote.h"

namespace tovan {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1000000000;
// Used only in error messages; the parser's steps spell out the layout themselves.
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment rounds down for negative years, so yoe
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, with March as month 0. For 1970-01-01, y is 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, going through the same March-based era and year.
void civilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year of the era
  // even on the last day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 of the March-based year are January and February, which is why the year goes
  // up by one for them below.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Rounds towards negative infinity where C++ division rounds towards zero: floorDiv(-1, 86400) is
// -1, so instants before 1970 fall on the right day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, since it indexes the table; parseRFC3339 checks it before calling.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The host's offset east of UTC at the given instant; 0 when unknown.
int32_t localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A small reader that walks the fixed RFC 3339 layout and reports failures
// the way Go's time.Parse words them.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Reads exactly `digits` decimal digits for layout element `elem`.
  bool number(int digits, const char* elem, int& out) {
    // On failure the rest is left unconsumed, so the error quotes the text from the start of this
    // element.
    if (rest_.size() < static_cast<size_t>(digits)) return fail(elem);
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      if (!isDigit(rest_[i])) return fail(elem);
      v = v * 10 + (rest_[i] - '0');
    }
    out = v;
    rest_.remove_prefix(digits);
    return true;
  }

  bool literal(char c, const char* elem) {
    if (rest_.empty() || rest_[0] != c) return fail(elem);
    rest_.remove_prefix(1);
    return true;
  }

  // An optional fraction: '.' and one or more digits; digits past the ninth
  // are read but do not count.
  void fraction(int32_t& nanos) {
    // A '.' with no digit after it is not consumed, so the zone step that follows reports it.
    if (rest_.size() < 2 || rest_[0] != '.' || !isDigit(rest_[1])) return;
    size_t n = 1;
    int32_t value = 0;
    int scale = kNanosPerSecond;
    for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
      // The scale drops tenfold per digit: ".25" adds 2 * 100000000 and 5 * 10000000, giving
      // 250000000.
      if (n <= 9) {
        scale /= 10;
        value += (rest_[n] - '0') * scale;
      }
    }
    nanos = value;
    rest_.remove_prefix(n);
  }

  // "Z", "z" or +hh:mm / -hh:mm. Sets utc for the letter forms.
  bool zone(int32_t& offset, bool& utc) {
    if (!rest_.empty() && (rest_[0] == 'Z' || rest_[0] == 'z')) {
      rest_.remove_prefix(1);
      offset = 0;
      utc = true;
      return true;
    }
    // The length is tested first, so the indexes that follow stay inside the text.
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_[1]) ||
        !isDigit(rest_[2]) || rest_[3] != ':' || !isDigit(rest_[4]) || !isDigit(rest_[5])) {
      return fail("Z07:00");
    }
    int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hh >= 24) return rangeError("timezone hour out of range");
    if (mm >= 60) return rangeError("timezone minute out of range");
    // "-05:30" gives -(5 * 3600 + 30 * 60), or -19800 seconds.
    offset = (hh * 3600 + mm * 60) * (rest_[0] == '-' ? -1 : 1);
    utc = false;
    rest_.remove_prefix(6);
    return true;
  }

  bool end() {
    if (rest_.empty()) return true;
    error_ = Error::make("parsing time " + quoteBytes(text_) + ": extra text: " + quoteBytes(rest_));
    return false;
  }

  // Also called by parseRFC3339 for date and clock fields. Unlike fail, the message leaves out the
  // layout.
  bool rangeError(const char* message) {
    error_ = Error::make("parsing time " + quoteBytes(text_) + ": " + message);
    return false;
  }

  const Error& error() const { return error_; }

 private:
  bool fail(const char* elem) {
    error_ = Error::make("parsing time " + quoteBytes(text_) + " as " + quoteBytes(kLayout) +
                         ": cannot parse " + quoteBytes(rest_) + " as " + quoteBytes(elem));
    return false;
  }

  // The whole input is kept for messages, while rest_ shrinks as elements are read.
  std::string_view text_;
  std::string_view rest_;
  Error error_;
};

}  // namespace

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec));
  // fromUnix marks a zero offset as UTC; a local time keeps a numeric zone even when the host's
  // offset is zero.
  t.utc_ = false;
  return t;
}

Time Time::fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  // Carries nanoseconds outside 0 to 999999999 into the seconds: 5 seconds and -1 nanoseconds
  // become 4 seconds and 999999999.
  t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  t.utc_ = offsetSeconds == 0;
  return t;
}

Time Time::local() const {
  Time t = *this;
  t.offset_ = localOffsetAt(seconds_);
  t.utc_ = false;
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offset_ = 0;
  t.utc_ = true;
  return t;
}

bool Time::isZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

Time::Civil Time::civil() const {
  // Shifting by the offset first lets plain day arithmetic yield local fields. At offset 0, second
  // -1 is day -1 and second 86399 of it, 23:59:59 on 1969-12-31.
  const int64_t wall = seconds_ + offset_;
  const int64_t days = floorDiv(wall, kSecondsPerDay);
  const int64_t secOfDay = wall - days * kSecondsPerDay;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  return c;
}

std::string Time::rfc3339() const {
  const Civil c = civil();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  // As Go's "Z07:00": any zero offset is written as "Z".
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so both divisions work on the magnitude: -19800 becomes
    // "-05:30".
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Time::rfc3339Nano() const {
  std::string out = rfc3339();
  // Past this point some digit is non-zero, so stripping zeros stops before the '.'.
  if (nanos_ == 0) return out;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09d", nanos_);
  std::string_view digits(frac);
  while (digits.back() == '0') digits.remove_suffix(1);
  // With a four-digit year, date and clock take 19 characters, so the fraction lands just before
  // the zone.
  out.insert(19, digits);
  return out;
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  Rfc3339Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0, offset = 0;
  bool utc = false;
  // The chain stops at the first element that fails, and the reader keeps that element's error.
  bool ok = r.number(4, "2006", year) && r.literal('-', "-") && r.number(2, "01", month) &&
            r.literal('-', "-") && r.number(2, "02", day) && r.literal('T', "T") &&
            r.number(2, "15", hour) && r.literal(':', ":") && r.number(2, "04", minute) &&
            r.literal(':', ":") && r.number(2, "05", second);
  if (ok) r.fraction(nanos);
  ok = ok && r.zone(offset, utc) && r.end();
  if (!ok) return r.error();
  const char* range = nullptr;
  // Ranges are checked only once the whole text has the right shape, so a malformed tail is
  // reported ahead of a bad month. The month comes first because daysIn depends on it.
  if (month < 1 || month > 12) {
    range = "month out of range";
  } else if (day < 1 || day > daysIn(month, year)) {
    range = "day out of range";
  } else if (hour > 23) {
    range = "hour out of range";
  } else if (minute > 59) {
    range = "minute out of range";
  } else if (second > 59) {
    range = "second out of range";
  }
  if (range != nullptr) {
    r.rangeError(range);
    return r.error();
  }
  // These are the fields as written; taking off the offset gives the instant.
  // 1970-01-01T01:00:00+01:00 is 3600 - 3600, or Unix second 0.
  const int64_t wall = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  Time t;
  t.seconds_ = wall - offset;
  t.nanos_ = nanos;
  t.offset_ = offset;
  // "+00:00" leaves this false, so isUTC tells it from "Z" although both are written back as "Z".
  t.utc_ = utc;
  return t;
}

}  // namespace tovan
