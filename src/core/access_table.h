// Who may call each route of one server, declared in one table: route ->
// rule. The server checks the table before any handler runs, answers a
// refusal (403, or the rule's status) with its reason and logs it, so a reader finds a server's whole
// trust model in one place.
//
// A rule is a predicate over the request (its peer address, and where the
// rule needs it, its body: who may deliver an event depends on its type).
// Rules join with anyOf, so a further condition (a valid signature, say)
// can admit a request that the peer rule alone would refuse.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http_server.h"
#include "core/peer_set.h"

namespace tovan {

struct AccessVerdict {
  bool admitted = true;
  std::string refusal;  // why not, for the answer and the log line
  int status = 403;     // the answer's status: 403, or 401 for a failed proof of identity
  // One word for the metrics: "peer" (not from an admitted address),
  // "signature" (a missing or wrong proof), "undeclared" (a route without a rule).
  std::string reason;

  static AccessVerdict admit() { return {}; }
  static AccessVerdict refuse(std::string why, int status = 403, std::string reason = "peer") {
    return {false, std::move(why), status, std::move(reason)};
  }
};

using AccessRule = std::function<AccessVerdict(const ServerRequest&)>;

// Every peer.
AccessRule anyone();
// Peers of the set; a refusal reads "<subject> is only accepted from <who>".
AccessRule onlyFrom(std::shared_ptr<const PeerSet> peers, std::string subject);
// Admitted when any rule admits; otherwise the last rule's refusal.
AccessRule anyOf(std::vector<AccessRule> rules);

class AccessTable {
 public:
  // The rule of one exact path (a later rule for the same path replaces it).
  AccessTable& route(std::string path, AccessRule rule);
  // A path without a rule is refused: a route nobody declared is closed.
  AccessVerdict check(const ServerRequest& request) const;

 private:
  std::map<std::string, AccessRule> rules_;
};

// The line a refusal is logged with: "refusing POST /wakeup from 10.0.0.2: <why>".
std::string refusalLine(const ServerRequest& request, const AccessVerdict& verdict);

}  // namespace tovan
