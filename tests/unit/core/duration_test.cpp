// Duration text in both directions, matching Go's time package.
#include "core/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace tovan {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second the text is a single unit with a decimal fraction; from one second on it is
// hours, minutes and seconds, starting at the largest that is not zero and keeping the zeros after
// it, as in 8h0m0s. Trailing zeros of a fraction are dropped: 1100 ns is 1.1 with the micro sign.
TEST(Duration, FormatsLikeGo) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(1), "1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + seconds(5) + milliseconds(1), "4m5.001s"},
      {hours(5) + minutes(6) + seconds(7) + milliseconds(1), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(8), "8h0m0s"},
      {hours(-8), "-8h0m0s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The smallest int64 has no positive counterpart, so negating it as a signed value would
  // overflow; its text must end in 808, one more than the largest.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order and add up, so 10.5s4m is 4 minutes and 10.5 seconds. The micro sign
// is accepted both as U+00B5 and as the Greek letter U+03BC. Fractions may have more digits than a
// nanosecond can hold, and the smallest int64 is reachable only with the minus sign.
TEST(Duration, ParsesLikeGo) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"-1.5h", -minutes(90)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrorsLikeGo) {
  struct Case {
    std::string in, want;
  };
  // In the "hello" case the literal is split because a \x escape takes every hex digit that
  // follows it; the input is the byte 0xff and then the letters ff. In messages, bytes outside
  // ASCII appear as \x escapes. An unknown unit is quoted with its leading space, as in " h".
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"2 h", R"(time: unknown unit " h" in duration "2 h")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // Overflow is reported as an invalid duration, also when only the sum is too large:
    // 9223372036854ms775us808ns adds up to 9223372036854775808 ns, one above the largest int64.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Duration, FormatThenParseRoundTrips) {
  // The negative value is -1h2m3.004005006s, which covers every unit from hours down to single
  // nanoseconds in one go.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001000}, int64_t{61000000000},
                    int64_t{-3723004005006}, std::numeric_limits<int64_t>::max()}) {
    auto r = parseDuration(formatDuration(nanoseconds(n)));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace tovan
