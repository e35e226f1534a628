// `tovan doctor dispatcher|relay|slot`: one host's part of the deployment
// checked from the same flags, settings and files its service uses.
#pragma once

#include "agent/wakeup_command.h"
#include "core/http_client.h"
#include "dispatcher/run_command.h"
#include "doctor/report.h"
#include "relay/run_command.h"

namespace tovan::doctor {

// Every check runs, one after another; none changes anything (the relay's
// /fleet-check and the listeners' /healthz have no effect).
Report checkDispatcher(const dispatcher::RunOptions& options, const HttpClient& client);
Report checkRelayHost(const relay::RunOptions& options, const HttpClient& client);
Report checkSlot(const agent::WakeupOptions& options, const HttpClient& client);

}  // namespace tovan::doctor
