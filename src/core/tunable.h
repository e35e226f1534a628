// Test seams for long timers (relay refresh, retries): a duration that an
// environment variable TOVAN_TEST_<NAME> may replace, given in Go notation
// ("150ms"). The command line never changes; operators have no reason to set
// these.
#pragma once

#include <chrono>
#include <string_view>

namespace tovan {

std::chrono::milliseconds tunableDuration(std::string_view name, std::chrono::milliseconds fallback);

}  // namespace tovan
