// Departed registrations (see registration_table.h) and their receivers'
// outboxes: a receiver whose registrations have all departed is held (its
// events kept, not POSTed); one that registers again within the grace is
// released with the kept events its registrations now watch; one that does
// not is dropped with its kept events, in one log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/outbox.h"
#include "relay/registration_table.h"

namespace tovan::relay {

// What a kept event is about, read back from the wakeup event it carries.
EventScope keptEventScope(const OutboxEvent& event);

// Holds every receiver whose registrations have all departed (at start,
// from the restored table).
void holdDepartedReceivers(const RegistrationTable& table, Outbox& outbox, int64_t now);

// The receiver `url` registered again: its kept events that one of its live
// registrations watches go out in order, the others are dropped.
Outbox::Released takeUpDeparture(const RegistrationTable& table, Outbox& outbox, const std::string& url, int64_t now);

// Drops the expired registrations; a departed one past its grace takes its
// kept events with it, logged with their count. Returns how many expired.
size_t expireRegistrations(RegistrationTable& table, Outbox& outbox, int64_t now);

// "repo=... issue=... branch=... url=...", as the relay's log lines name one.
std::string describeRegistration(const AgentRegistration& reg);

}  // namespace tovan::relay
