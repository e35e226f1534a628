// The relay's registrations: who wants which events of which repository, and
// until when. A registration is its four fields (repository, issue, branch,
// URL); posting the same four again renews it rather than adding a second.
// One not renewed for kRegistrationLifetime expires: the clients renew every
// few minutes (identity/relay_renewal.h), so a listener that missed several
// renewals in a row is forgotten.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "identity/relay.h"
#include "identity/relay_renewal.h"

namespace tovan::relay {

inline constexpr std::chrono::seconds kRegistrationLifetime{kRelayRegistrationLifetime};
// A bound on the table, so that registrations cannot exhaust the host.
inline constexpr size_t kMaxRegistrations = 2000;

struct Registration {
  AgentRegistration reg;
  int64_t renewedAt = 0;  // Unix seconds of the last POST
  int64_t expiresAt = 0;  // renewedAt + the table's lifetime
};

// What an event is about, for matching.
struct EventScope {
  std::string repo;
  int64_t issue = 0;    // comments and closed pull requests
  std::string branch;   // CI runs
};

// Who an event goes to: the repository's wildcards, the registrations of its
// issue and those of its branch. A registration naming both an issue and a
// branch receives the events of either.
bool watches(const AgentRegistration& reg, const EventScope& scope);

// Reads a registration body; a clear message on a bad one.
Result<AgentRegistration> parseRegistration(std::string_view body);

enum class AddOutcome { Added, Renewed, Full };

class RegistrationTable {
 public:
  // Persistence in `path` (empty: memory only); `lifetime` is how long a
  // registration lasts without renewal.
  explicit RegistrationTable(std::string path, std::chrono::seconds lifetime = kRegistrationLifetime);

  // Restores the saved registrations that have not expired. A file that is a
  // symbolic link, someone else's, or writable by others is refused: nothing
  // is restored and it is never replaced. An unreadable one is kept aside.
  // Returns the lines to log.
  std::vector<std::string> load(int64_t now);

  AddOutcome add(const AgentRegistration& reg, int64_t now);
  bool remove(const AgentRegistration& reg);
  // The URLs to deliver an event to, each once, in order of registration.
  std::vector<std::string> targets(const EventScope& scope, int64_t now) const;
  // Every registration that has not expired.
  std::vector<Registration> list(int64_t now) const;
  // Drops the expired ones; returns how many.
  size_t expire(int64_t now);

 private:
  void saveLocked();  // logs its own failure

  const std::string path_;
  const int64_t lifetime_;
  mutable std::mutex mu_;
  std::vector<Registration> regs_;
  std::string distrust_;  // why the file was refused at load; never replaced then
};

// The saved file's text and its reading (exposed for tests).
// One registration as the file and the listing write it (without its expiry).
OrderedJson registrationJson(const Registration& r);
std::string encodeRegistrations(const std::vector<Registration>& regs);
Result<std::vector<Registration>> decodeRegistrations(std::string_view text);

}  // namespace tovan::relay
