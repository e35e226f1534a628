// A set of peers that a server's route admits: loopback, fixed ranges (an
// --allow-from list) and the addresses of named hosts (the relay's, the
// dispatcher's, the slots'), which are looked up again on refresh(). Only the
// connection's peer address is ever compared, never a header.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip_address.h"

namespace tovan {

class PeerSet {
 public:
  PeerSet() = default;
  PeerSet(const PeerSet&) = delete;
  PeerSet& operator=(const PeerSet&) = delete;

  // 127.0.0.0/8 and ::1.
  PeerSet& addLoopback();
  // Fixed ranges under one label, e.g. "--allow-from"; nothing when empty.
  PeerSet& addRanges(std::string label, std::vector<AddressRange> ranges);
  // A host by name under a role, e.g. "the relay's host". When it resolves to
  // this machine (a loopback address or one of the machine's own), every
  // address of this machine counts: a local peer reaching our LAN address
  // comes from there. Nothing is admitted for it until refresh().
  PeerSet& addHost(std::string role, std::string name);

  // Looks every host up again. A host that does not resolve keeps the
  // addresses it had; the errors say which ("resolving <name>: ...").
  std::vector<Error> refresh();

  // Whether the peer address (as the server reports it, "10.0.0.1",
  // "::ffff:10.0.0.1", "::1") belongs to the set. Text that is no address
  // belongs to no set.
  bool contains(std::string_view peer) const;

  // Who, for a refusal: "loopback, the relay's host and --allow-from".
  std::string describe() const;
  // Who, in detail, for a start-up line: "loopback, the relay's host
  // relay.example (10.0.0.4), --allow-from 10.9.0.0/16".
  std::string detail() const;

 private:
  struct Host {
    std::string role;
    std::string name;
    std::vector<IpAddress> addresses;
    bool thisMachine = false;
  };
  struct Ranges {
    std::string label;
    std::vector<AddressRange> ranges;
  };

  mutable std::shared_mutex mu_;
  bool loopback_ = false;
  std::vector<Ranges> ranges_;
  std::vector<Host> hosts_;
};

// "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& parts);

}  // namespace tovan
