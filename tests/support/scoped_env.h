// ScopedEnv: sets or unsets environment variables for the life of the object
// and puts back the previous values (or absence) when it goes away.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovan::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Shorthand for one variable: ScopedEnv env("HOME", dir.str());
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // in order of first change
};

}  // namespace tovan::testing
