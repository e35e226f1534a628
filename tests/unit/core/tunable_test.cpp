// Timer seams read from TOVAN_TEST_<NAME>.
#include "core/tunable.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tovan {
namespace {

using std::chrono::milliseconds;

TEST(Tunable, EnvironmentOverridesValidDurationsOnly) {
  // The fallback equals none of the valid durations below, so a result shows which source it came
  // from.
  const milliseconds fallback(12345);
  ::unsetenv("TOVAN_TEST_RELAY_REFRESH");
  EXPECT_EQ(tunableDuration("relay-refresh", fallback), fallback);

  struct Case {
    const char* value;
    milliseconds want;
  };
  // A duration needs a unit, so "10" falls back, as do negative, empty and unreadable values.
  // Fractions work: 1.5s is 1500 ms.
  const Case cases[] = {
      {"150ms", milliseconds(150)},
      {"2m", milliseconds(120000)},
      {"1.5s", milliseconds(1500)},
      {"", fallback},
      {"soon", fallback},
      {"10", fallback},
      {"-1s", fallback},
  };
  // The variable changes between calls in one process, so the value has to be read on each call
  // and not cached.
  for (const auto& c : cases) {
    ::setenv("TOVAN_TEST_RELAY_REFRESH", c.value, 1);
    EXPECT_EQ(tunableDuration("relay-refresh", fallback), c.want) << c.value;
  }
  // '.' and '-' both map to '_', letters are upper-cased.
  ::setenv("TOVAN_TEST_RELAY_REFRESH", "7ms", 1);
  EXPECT_EQ(tunableDuration("relay.refresh", fallback), milliseconds(7));
  EXPECT_EQ(tunableDuration("relay_refresh", fallback), milliseconds(7));
  ::unsetenv("TOVAN_TEST_RELAY_REFRESH");
}

TEST(Tunable, CountsAreDecimalOrTheFallback) {
  struct Case {
    const char* value;
    size_t want;
  };
  // "0" is a valid count and must not turn into the fallback. A sign, a suffix or a leading space
  // rejects the whole text; no leading part such as the 12 of "12k" is used.
  const Case cases[] = {{"3", 3}, {"0", 0}, {"67108864", 67108864}, {"", 99}, {"-1", 99}, {"12k", 99}, {" 5", 99}};
  for (const auto& c : cases) {
    ::setenv("TOVAN_TEST_HTTP_MAX_CONNECTIONS", c.value, 1);
    EXPECT_EQ(tunableCount("http-max-connections", 99), c.want) << c.value;
  }
  ::unsetenv("TOVAN_TEST_HTTP_MAX_CONNECTIONS");
  EXPECT_EQ(tunableCount("http-max-connections", 99), 99u);
}

}  // namespace
}  // namespace tovan
