// The program's own Forgejo logins, learnt until known (see own_logins.h).
#include "dispatcher/own_logins.h"

#include <future>

#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

// Every account starts in unknown_, and learn() moves it to known_ as a lowered login once lookup_
// answers for its token. learn() can be repeated, asking only for what is left, while the const
// readers run on other threads: mu_ is held just to copy or update the two containers, not during
// a look-up.
OwnLogins::OwnLogins(std::vector<Account> accounts, Lookup lookup, Log log)
    : lookup_(std::move(lookup)), log_(std::move(log)), unknown_(std::move(accounts)) {}

bool OwnLogins::learn() {
  // Held throughout, or an overlapping call could put back into unknown_ an account this one has
  // just learnt.
  std::lock_guard learning(learnMu_);
  std::vector<Account> pending;
  {
    std::lock_guard lock(mu_);
    pending = unknown_;
  }
  std::vector<std::future<Result<std::string>>> answers;
  answers.reserve(pending.size());
  for (const auto& account : pending) {
    answers.push_back(std::async(std::launch::async, [this, token = account.token] { return lookup_(token); }));
  }
  std::vector<Account> stillUnknown;
  std::set<std::string> learnt;
  for (size_t i = 0; i < pending.size(); ++i) {
    // Waits for this answer; an exception from lookup_ is rethrown here, before known_ or unknown_
    // has changed.
    auto login = answers[i].get();
    if (login) {
      learnt.insert(lowerASCII(*login));
    } else {
      if (log_) log_("dispatcher: looking up the Forgejo login of " + pending[i].owner + " failed: " +
                     login.error().message());
      stillUnknown.push_back(pending[i]);
    }
  }
  // One lock covers both updates, so a reader that sees allKnown() true also finds the new logins.
  std::lock_guard lock(mu_);
  known_.insert(learnt.begin(), learnt.end());
  unknown_ = std::move(stillUnknown);
  return unknown_.empty();
}

std::vector<std::string> OwnLogins::unknownOwners() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> owners;
  for (const auto& account : unknown_) owners.push_back(account.owner);
  return owners;
}

bool OwnLogins::allKnown() const {
  std::lock_guard lock(mu_);
  return unknown_.empty();
}

std::set<std::string> OwnLogins::logins() const {
  std::lock_guard lock(mu_);
  return known_;
}

bool OwnLogins::contains(const std::string& login) const {
  std::lock_guard lock(mu_);
  return known_.count(lowerASCII(login)) != 0;
}

}  // namespace tovan::dispatcher
