// RFC 3339 reading and writing, offsets, and the zero time.
#include "core/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tovan {
namespace {

// A default-constructed Time stands for 1 January of year 1, not for the Unix epoch. The last
// check guards that difference: zero seconds since 1970 is an ordinary instant and must not pass
// for "no time set".
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_TRUE(zero.isUTC());
  EXPECT_EQ(zero.rfc3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  auto c = zero.civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  auto parsed = Time::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->isZero());
  EXPECT_FALSE(Time::fromUnix(0, 0, 0).isZero());
}

// The nanosecond form drops trailing zeros, so .120 becomes .12 and .000 loses its point too.
// Digits past the ninth are cut, not rounded: .1234567891 reads as .123456789. The plain form
// drops the fraction without rounding the second up, even at 23:59:59.999999999 or before 1970.
TEST(Time, RoundTripsKeepOffsetAndTrimFraction) {
  struct Case {
    std::string in, nano, plain;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.123456789+05:30", "2026-01-02T03:04:05.123456789+05:30",
       "2026-01-02T03:04:05+05:30"},
      {"2026-01-02T03:04:05.1234567891-08:00", "2026-01-02T03:04:05.123456789-08:00",
       "2026-01-02T03:04:05-08:00"},
      {"2024-02-29T23:59:59.5-00:30", "2024-02-29T23:59:59.5-00:30", "2024-02-29T23:59:59-00:30"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.1Z", "1969-12-31T23:59:59.1Z", "1969-12-31T23:59:59Z"},
      // A zero offset is written "Z", as Go's Z07:00 does.
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::parseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->rfc3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t->rfc3339(), c.plain) << c.in;
    // Only the nanosecond form can be read back to an equal value, because rfc3339() has lost the
    // fraction.
    auto again = Time::parseRFC3339(t->rfc3339Nano());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *t) << c.in;
  }
}

// Equality compares instants and ignores the offset. 01:30 on 1 March at +02:00 is 7200 seconds
// ahead of UTC, which gives 23:30 on 28 February, since 2026 is no leap year.
TEST(Time, OffsetsNameTheSameInstant) {
  auto a = Time::parseRFC3339("2026-03-01T01:30:00+02:00");
  auto b = Time::parseRFC3339("2026-02-28T23:30:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->offsetSeconds(), 7200);
  EXPECT_FALSE(a->isUTC());
  EXPECT_TRUE(b->isUTC());
  EXPECT_EQ(a->unixSeconds(), 1772321400);
  EXPECT_EQ(a->utc().rfc3339(), "2026-02-28T23:30:00Z");
  // The civil fields follow the value's own offset, so this is still 1 March although the UTC date
  // is 28 February.
  auto c = a->civil();
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 0);
  // "+00:00" has offset 0 but does not count as UTC, unlike "Z". The difference shows only through
  // isUTC(), as both are written back as "Z".
  auto plusZero = Time::parseRFC3339("2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(plusZero.ok());
  EXPECT_FALSE(plusZero->isUTC());
  EXPECT_EQ(plusZero->offsetSeconds(), 0);
}

TEST(Time, FromUnixNormalizesAndShowsOffset) {
  // 1700000000 is 22:13:20 UTC; the offset of -3600 moves the shown clock to 21:13:20 and leaves
  // the instant alone.
  auto t = Time::fromUnix(1700000000, 250000000, -3600);
  EXPECT_EQ(t.rfc3339Nano(), "2023-11-14T21:13:20.25-01:00");
  // Nanoseconds outside 0 to 999999999 carry into the seconds: 10 s minus 1 ns is kept as 9 s plus
  // 999999999 ns.
  auto neg = Time::fromUnix(10, -1, 0);
  EXPECT_EQ(neg.unixSeconds(), 9);
  EXPECT_EQ(neg.nanos(), 999999999);
  EXPECT_TRUE(Time::fromUnix(5, 0, 0) < Time::fromUnix(5, 1, 3600));
}

TEST(Time, ParseErrors) {
  struct Case {
    std::string in, want;
  };
  // A malformed text names the layout element that failed and the rest of the input at that point;
  // a well-formed one with a bad number names the field. 29 February fails here for 2025 but
  // parses for 2024 above, and second 60 is refused. Non-ASCII input is shown as escaped bytes.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-01-02", R"(parsing time "2026-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2026-01-02 03:04:05Z",
       R"(parsing time "2026-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2026-01-02T03:04:05",
       R"(parsing time "2026-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-02T03:04:05+0100",
       R"(parsing time "2026-01-02T03:04:05+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-01-02T03:04:05Zjunk", R"(parsing time "2026-01-02T03:04:05Zjunk": extra text: "junk")"},
      {"2026-01-02T03:04:05Z\xc3\xa9",
       R"(parsing time "2026-01-02T03:04:05Z\xc3\xa9": extra text: "\xc3\xa9")"},
      {"2026-13-02T03:04:05Z", R"(parsing time "2026-13-02T03:04:05Z": month out of range)"},
      {"2025-02-29T03:04:05Z", R"(parsing time "2025-02-29T03:04:05Z": day out of range)"},
      {"2026-01-02T24:04:05Z", R"(parsing time "2026-01-02T24:04:05Z": hour out of range)"},
      {"2026-01-02T03:60:05Z", R"(parsing time "2026-01-02T03:60:05Z": minute out of range)"},
      {"2026-01-02T03:04:60Z", R"(parsing time "2026-01-02T03:04:60Z": second out of range)"},
      {"2026-01-02T03:04:05+24:00", R"(parsing time "2026-01-02T03:04:05+24:00": timezone hour out of range)"},
  };
  for (const auto& c : cases) {
    auto t = Time::parseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(Time, NowAndLocalUseHostOffset) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  auto winter = Time::parseRFC3339("2026-01-15T12:00:00Z")->local();
  auto summer = Time::parseRFC3339("2026-07-15T12:00:00Z")->local();
  // The rule string puts winter five hours behind UTC and summer four, so noon UTC reads 07:00 in
  // January and 08:00 in July.
  EXPECT_EQ(winter.rfc3339(), "2026-01-15T07:00:00-05:00");
  EXPECT_EQ(summer.rfc3339(), "2026-07-15T08:00:00-04:00");
  EXPECT_FALSE(summer.isUTC());
  auto now = Time::now();
  EXPECT_TRUE(now.offsetSeconds() == -5 * 3600 || now.offsetSeconds() == -4 * 3600);
  EXPECT_GT(now.unixSeconds(), 1700000000);
  // An empty TZ differs from an unset one, so each is restored as it was. The final tzset makes
  // the C library drop the test zone for later tests in this process.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tovan
