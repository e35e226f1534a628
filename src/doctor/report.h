// The result of `tovan doctor`: one line per check, passed (✓), failed (✗,
// with what to do about it) or not checked (–, with why), as text for people
// or one JSON document for scripts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovan::doctor {

enum class CheckStatus { Passed, Failed, NotChecked };

struct Check {
  CheckStatus status = CheckStatus::Passed;
  std::string subject;  // what was checked: "Forgejo token of the dispatcher"
  std::string finding;  // what was found
  std::string fix;      // what to do, for a failed check
};

class Report {
 public:
  void pass(std::string subject, std::string finding);
  void fail(std::string subject, std::string finding, std::string fix);
  void notChecked(std::string subject, std::string why);

  const std::vector<Check>& checks() const { return checks_; }
  std::size_t count(CheckStatus status) const;

  // "✓ subject: finding", "✗ subject: finding — fix", "– subject: why",
  // then "N passed, N failed, N not checked".
  std::string text() const;
  // {"checks": [{"status": "passed"|"failed"|"not_checked", "subject",
  //  "finding", "fix"}...], "passed": N, "failed": N, "not_checked": N}
  std::string json() const;

 private:
  std::vector<Check> checks_;
};

}  // namespace tovan::doctor
