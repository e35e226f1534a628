// Who may call the dispatcher: its whole trust model in one table.
//
//   "/healthz"          anyone
//   "/wakeup"           anyone (the relay's door; comment commands and closed
//                       pull requests are confirmed with Forgejo before they
//                       act), except "matrix_message": loopback only; with
//                       a fleet secret, a signed request from anywhere and
//                       none signed wrongly (401)
//   "/slot/free",       loopback, the hosts of the configured --slot URLs
//   "/slot/opened-pr",  and --allow-from (the slots' reports, and listings
//   "/slots", "/queue", that carry issue text of possibly private repositories)
//   "/health"
//   "/broadcast"        loopback only (`dispatcher broadcast` posts there)
//   "/metrics"          loopback and --allow-from
//
// The slots' hosts are looked up at start and at each relay refresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/access_table.h"
#include "core/ip_address.h"
#include "core/peer_set.h"
#include "dispatcher/records.h"

namespace tovan::dispatcher {

class DispatcherAccess {
 public:
  // With a fleet secret, a validly signed "/wakeup" is accepted from any
  // address and a badly signed one refused (identity/hop_signature.h).
  DispatcherAccess(const std::vector<SlotConfig>& slots, std::vector<AddressRange> allowFrom,
                   const std::string& fleetSecret);

  // Looks the slots' hosts up again; one error per host that did not resolve.
  std::vector<Error> refresh();

  std::shared_ptr<const AccessTable> table() const { return table_; }
  // The rule in detail, for a start-up line.
  std::string describe() const;

 private:
  std::shared_ptr<PeerSet> loopback_ = std::make_shared<PeerSet>();
  std::shared_ptr<PeerSet> slots_ = std::make_shared<PeerSet>();
  std::shared_ptr<PeerSet> scrapers_ = std::make_shared<PeerSet>();
  std::shared_ptr<AccessTable> table_ = std::make_shared<AccessTable>();
};

}  // namespace tovan::dispatcher
