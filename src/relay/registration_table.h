// The relay's registrations: who wants which events of which repository, and
// until when. A registration is its four fields (repository, issue, branch,
// URL); posting the same four again renews it rather than adding a second.
// One not renewed for kRegistrationLifetime expires: the clients renew every
// few minutes (identity/relay_renewal.h), so a listener that missed several
// renewals in a row is forgotten.
//
// A deregistration does not forget at once: the registration is "departed"
// for a grace period (the lifetime unless told otherwise). It goes on
// matching events, which wait in its receiver's outbox undelivered, so that
// a listener stopped for a restart (a deploy, a reboot) misses nothing. A
// registration of the same URL within the grace takes the departure up;
// after it the departed registration expires like one not renewed.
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
  int64_t expiresAt = 0;  // renewedAt + the lifetime, or departedAt + the grace
  int64_t departedAt = 0; // Unix seconds of its deregistration; 0: live

  bool departed() const { return departedAt != 0; }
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

enum class AddOutcome {
  Added,
  Renewed,
  Returned,  // the URL had departed registrations: they are taken up by this one
  Full,
};

enum class DepartOutcome { Departed, Removed, NotRegistered };

class RegistrationTable {
 public:
  // Persistence in `path` (empty: memory only); `lifetime` is how long a
  // registration lasts without renewal, `departureGrace` how long a
  // departed one waits for its receiver (zero: as long as `lifetime`).
  explicit RegistrationTable(std::string path, std::chrono::seconds lifetime = kRegistrationLifetime,
                             std::chrono::seconds departureGrace = std::chrono::seconds(0));

  // Restores the saved registrations that have not expired, and the
  // departed ones even when their grace ran out while the relay was down
  // (so that the first expire() drops what was kept for them, with its log
  // line, instead of their events going out). A file that is a symbolic
  // link, someone else's, or writable by others is refused: nothing is
  // restored and it is never replaced. An unreadable one is kept aside.
  // Returns the lines to log.
  std::vector<std::string> load(int64_t now);

  // A registration, a renewal, or a return within the grace: every departed
  // registration of the same URL is then taken up by this one (the same
  // four fields become live again, others are replaced by it).
  AddOutcome add(const AgentRegistration& reg, int64_t now);
  // A deregistration: the registration departs, unless another live one
  // names the same URL (its receiver is up and only narrows what it
  // watches), when it is removed at once.
  DepartOutcome depart(const AgentRegistration& reg, int64_t now);
  // The URLs to deliver an event to, each once, in order of registration
  // (departed registrations included: their events wait in the outbox).
  std::vector<std::string> targets(const EventScope& scope, int64_t now) const;
  // Every registration that has not expired, departed ones included.
  std::vector<Registration> list(int64_t now) const;
  // Drops the expired ones (departed ones past their grace included) and
  // returns them.
  std::vector<Registration> expire(int64_t now);
  std::chrono::seconds departureGrace() const { return std::chrono::seconds(grace_); }

 private:
  void saveLocked();  // logs its own failure

  const std::string path_;
  const int64_t lifetime_;
  const int64_t grace_;
  mutable std::mutex mu_;
  std::vector<Registration> regs_;
  std::string distrust_;  // why the file was refused at load; never replaced then
};

// The saved file's text and its reading (exposed for tests).
// One registration as the file and the listing write it (without its expiry;
// "departed_at" only for a departed one, so older relays' files read alike).
OrderedJson registrationJson(const Registration& r);
std::string encodeRegistrations(const std::vector<Registration>& regs);
Result<std::vector<Registration>> decodeRegistrations(std::string_view text);

}  // namespace tovan::relay
