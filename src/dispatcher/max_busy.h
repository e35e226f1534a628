// Work that never ends: with `dispatcher run --max-busy`, a slot busy for
// longer than the limit (counted from its assignment; follow-ups do not
// extend it) is stopped as "/claude stop" would stop it, and the requester
// is told and shown how to ask again. A crashed or hung agent then frees its
// slot instead of holding it for good.
#pragma once

#include <chrono>
#include <string>

#include "core/time.h"

namespace tovan::dispatcher {

// How often the running dispatcher looks for overdue work: a twentieth of
// the limit, between 100 ms and 30 s, so a stop comes at most that late.
std::chrono::milliseconds maxBusyCheckPeriod(std::chrono::nanoseconds maxBusy);

// `start` plus `length`, shown at the start's offset.
Time timeAfter(Time start, std::chrono::nanoseconds length);

// The comment on the issue whose work was stopped after `maxBusy`.
std::string maxBusyStopAnswer(const std::string& slot, std::chrono::nanoseconds maxBusy);

}  // namespace tovan::dispatcher
