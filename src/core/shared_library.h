// Opening a shared library at run time and binding its functions, for the
// libraries that only some commands need (libcurl, libcrypto): linking them
// would load them into every process.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

#include "core/result.h"

namespace tovan {

// The first of `names` that opens, bound lazily as a linked library would
// be; the error reads "loading <what>: <dlerror text>".
inline Result<void*> openSharedLibrary(std::initializer_list<const char*> names, const std::string& what) {
  for (const char* name : names) {
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return handle;
  }
  const char* why = dlerror();
  return Error::make("loading " + what + ": " + (why ? why : "not found"));
}

// Binds `target` to the function `name`; on failure records the name in
// `missing` and returns false.
template <class Fn>
bool bindSymbol(void* handle, const char* name, Fn& target, std::string& missing) {
  target = reinterpret_cast<Fn>(dlsym(handle, name));
  if (target == nullptr) missing = name;
  return target != nullptr;
}

}  // namespace tovan
