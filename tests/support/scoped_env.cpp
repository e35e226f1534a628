// ScopedEnv: remembers each variable's first value and restores it in
// reverse order.
#include "support/scoped_env.h"

#include <cstdlib>

namespace tovan::testing {

// Saves a variable's value the first time this object changes it, so set() and unset() must call
// remember() before touching the environment. Later changes to the same name keep the first entry,
// which the destructor restores.
void ScopedEnv::remember(const std::string& name) {
  for (const auto& [savedName, value] : saved_) {
    if (savedName == name) return;
  }
  // Absence is saved as nullopt, apart from an empty value, so the destructor can unset it.
  const char* current = std::getenv(name.c_str());
  saved_.emplace_back(name, current != nullptr ? std::optional<std::string>(current) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace tovan::testing
