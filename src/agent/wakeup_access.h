// Who may call the wakeup listener: its whole trust model in one table.
//
//   "/healthz"  anyone (the dispatcher's identity check)
//   "/pending"  loopback only (it hands over dispatch messages, tokens included)
//   "/metrics"  loopback and --allow-from
//   "/wakeup"   events the relay produces (issue_comment, pull_request_closed,
//               action_run): loopback, the relay's host and --allow-from;
//               every other type (dispatch, stop, broadcast, matrix_message,
//               an operator's own): loopback, the dispatcher's host and
//               --allow-from; with a fleet secret, a delivery signed with it
//               from anywhere, and none signed wrongly
//
// Hosts are named by the --relay and --dispatcher-url URLs and looked up at
// start and at each relay refresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/access_table.h"
#include "core/peer_set.h"
#include "core/result.h"

namespace tovan::agent {

class ListenerAccess {
 public:
  // Errors: "invalid --allow-from %q: ..." and "invalid --relay %q: no host"
  // (or --dispatcher-url).
  // With a fleet secret, a validly signed delivery is accepted from any
  // address and a badly signed one refused (identity/hop_signature.h).
  static Result<std::unique_ptr<ListenerAccess>> make(const std::string& relayURL, const std::string& dispatcherURL,
                                                      const std::vector<std::string>& allowFrom,
                                                      const std::string& fleetSecret);

  // Looks the hosts up again; one line per host that did not resolve.
  std::vector<std::string> refresh();

  std::shared_ptr<const AccessTable> table() const { return table_; }
  // The rule, for the start-up lines.
  std::vector<std::string> describe() const;

 private:
  std::shared_ptr<PeerSet> loopback_ = std::make_shared<PeerSet>();
  std::shared_ptr<PeerSet> relay_ = std::make_shared<PeerSet>();
  std::shared_ptr<PeerSet> dispatcher_ = std::make_shared<PeerSet>();
  std::shared_ptr<AccessTable> table_ = std::make_shared<AccessTable>();
};

}  // namespace tovan::agent
