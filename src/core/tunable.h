// Test seams for long timers (relay refresh, retries): a duration that an
// environment variable TOVAN_TEST_<NAME> may replace, given in Go notation
// ("150ms"). The command line never changes; operators have no reason to set
// these.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tovan {

std::chrono::milliseconds tunableDuration(std::string_view name, std::chrono::milliseconds fallback);
// A count or size given in decimal; `fallback` when unset or not a number.
size_t tunableCount(std::string_view name, size_t fallback);

}  // namespace tovan
