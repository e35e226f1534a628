// The Forgejo logins of the program's own tokens (the dispatcher's and each
// slot's). Comments by these accounts never command, since acknowledgements
// quote the intent; so while a login is still unknown (Forgejo could not be
// asked) no comment command is accepted at all, and the look-up is repeated
// until every login is known.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace tovan::dispatcher {

class OwnLogins {
 public:
  struct Account {
    std::string owner;  // "the dispatcher", "slot tovan-slot-1": for log lines
    std::string token;
  };
  // The login of the account that owns a token.
  using Lookup = std::function<Result<std::string>(const std::string& token)>;
  using Log = std::function<void(const std::string& line)>;

  OwnLogins(std::vector<Account> accounts, Lookup lookup, Log log);

  // Asks Forgejo, all at once, for every login still unknown; each failure
  // is logged ("dispatcher: looking up the Forgejo login of <owner> failed:
  // <error>", never the token). True when every login is known.
  bool learn();

  bool allKnown() const;
  // The owners ("the dispatcher", "slot tovan-slot-1") whose login is not known yet.
  std::vector<std::string> unknownOwners() const;
  // The known logins, lowered.
  std::set<std::string> logins() const;
  // Whether `login` (any letter case) is one of them.
  bool contains(const std::string& login) const;

 private:
  const Lookup lookup_;
  const Log log_;
  std::mutex learnMu_;  // one learn() at a time
  mutable std::mutex mu_;
  std::vector<Account> unknown_;  // guarded by mu_
  std::set<std::string> known_;   // guarded by mu_, lowered
};

}  // namespace tovan::dispatcher
