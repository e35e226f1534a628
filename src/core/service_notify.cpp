// sd_notify through libsystemd, loaded at the first notification.
#include "core/service_notify.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace tovan {

namespace {

using NotifyFunction = decltype(&sd_notify);

Result<NotifyFunction> notifyFunction() {
  static std::once_flag once;
  static NotifyFunction function = nullptr;
  static std::string why;
  // Loading is tried once per process: a failure stays in `why`, and later calls return the same
  // error. The handle is never closed, since `function` points into the library.
  std::call_once(once, [] {
    void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      why = e != nullptr ? e : "dlopen failed";
      return;
    }
    function = reinterpret_cast<NotifyFunction>(dlsym(handle, "sd_notify"));
    if (function == nullptr) why = "libsystemd.so.0 has no sd_notify";
  });
  if (function == nullptr) return Error::make("loading libsystemd to tell systemd the service's state: " + why);
  return function;
}

Error notify(const std::string& state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return {};
  auto function = notifyFunction();
  if (!function) return function.error();
  // The 0 leaves NOTIFY_SOCKET in the environment, so a later notification still finds it.
  int r = (*function)(0, state.c_str());
  // sd_notify returns a negative errno. Only the first line of the state is quoted, here "READY=1"
  // without its status.
  if (r < 0) return Error::make(fmt::format("telling systemd \"{}\": error {}", state.substr(0, state.find('\n')), -r));
  return {};
}

}  // namespace

Error notifyReady(std::string_view status) {
  std::string state = "READY=1\nSTATUS=";
  // Line feeds separate assignments in the state, so one inside `status` would start another:
  // "up\nX=1" is sent as "up X=1".
  for (char c : status) state += c == '\n' ? ' ' : c;
  return notify(state);
}

Error notifyStopping() { return notify("STOPPING=1"); }

}  // namespace tovan
