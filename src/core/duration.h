// Durations in the notation of "8h0m0s", as flags show and accept them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

// "8h0m0s", "1m30s", "1.5s", "300ms", "0s" (Go's Duration.String).
std::string formatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
// Errors: "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace tovan
