// Durations written and read in Go's notation ("1h2m3.5s").
#include "core/duration.h"

#include <cstdint>

#include "core/quote.h"

namespace tovan {

namespace {

// Converts between nanosecond counts and text such as "1h2m3.5s". Formatting builds the text from
// its right end, smallest unit first, while parsing reads from the left and sums number and unit
// pairs. Both work on an unsigned magnitude and apply the sign last, because the most negative
// count has magnitude 2^63, the limit set here, which no positive int64_t can hold.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the fraction of v / 10^prec in front of `end` (".125"), dropping
// trailing zeros and the point itself when the fraction is zero; returns
// the integer part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    // Digits come out last first, so zeros are skipped until the first non-zero one. With v = 1500
    // and prec = 3, two zeros are dropped, ".5" is written and 1 is returned.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

Error invalid(std::string_view orig) {
  return Error::make("time: invalid duration " + quoteBytes(orig));
}

// Zero stands for an unknown unit. Microseconds have three spellings: "us", and "s" after either
// the micro sign or the Greek mu in UTF-8.
uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ull * 1000000000;
  if (unit == "h") return 3600ull * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Negating through unsigned arithmetic also covers the most negative value.
  uint64_t u = neg ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";  // micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // For 3723500000000 ns, this puts ".5" before "s" and leaves 3723 seconds; the steps below
    // then add 3, "2m" and "1h", giving "1h2m3.5s".
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    // Once hours are present, zero minutes and seconds are still written, as in "8h0m0s". Hours
    // are never folded into days.
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Each pass of the loop takes one number with its unit, so "1h30m" needs two. Units may repeat or
// come in any order.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around in 64 bits; the
      // second test then enforces the exact limit.
      if (v > kMaxMagnitude / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part; digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // The loop still advances j, so surplus digits are consumed and not mistaken for the unit.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Refuses a point with no digit on either side, as in ".s"; "1.s" and ".5s" both pass.
    if (!pre && !post) return invalid(orig);
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Error::make("time: missing unit in duration " + quoteBytes(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Error::make("time: unknown unit " + quoteBytes(unitText) + " in duration " +
                         quoteBytes(orig));
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kMaxMagnitude / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return invalid(orig);
  }
  // Negated in unsigned arithmetic, so a total of 2^63 becomes the most negative count. The
  // positive range ends one lower, hence the extra test below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tovan
