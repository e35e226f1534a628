// The listener's refusal to run as root in another account's worktree.
#include "agent/worktree_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "identity/slot.h"

namespace tovan::agent {

namespace {

// Stops a root process whose worktree has a non-root owner, and names that owner in the error,
// falling back to the numeric uid when the lookup fails.
std::string accountName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buf[4096];
  // The entry's strings live in buf, so the name must be copied into the returned string before
  // buf goes away.
  if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

Error checkWorktreeOwner(uid_t euid, const std::string& worktree, const std::string& slot) {
  if (euid != 0) return {};
  struct stat st {};
  // A worktree that cannot be examined is let through here, as is one owned by root.
  if (::stat(worktree.c_str(), &st) != 0 || st.st_uid == 0) return {};
  const std::string owner = accountName(st.st_uid);
  const auto n = slotNumberFromName(slot);
  const std::string unit = n ? fmt::format("tovan-wakeup@{}.service", *n) : "tovan-wakeup@N.service";
  return Error::make(fmt::format(
      "refusing to run as root in {}, which belongs to {} (uid {}): the WAKEUP file must belong to the agent's "
      "account; run the listener as {} (for the unit: systemctl edit {}, then [Service] User={})",
      worktree, owner, st.st_uid, owner, unit, owner));
}

}  // namespace tovan::agent
