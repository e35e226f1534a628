// Telling the service manager how a service is doing (systemd's sd_notify:
// Type=notify units). "READY=1" once the service listens and is registered,
// "STOPPING=1" when it begins to shut down. Outside a notify unit
// (NOTIFY_SOCKET unset) nothing happens and nothing is loaded; inside one,
// libsystemd is loaded on the first call, so that commands which are not
// services never load it.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tovan {

// "READY=1" with a "STATUS=" line.
Error notifyReady(std::string_view status);
// "STOPPING=1".
Error notifyStopping();

}  // namespace tovan
