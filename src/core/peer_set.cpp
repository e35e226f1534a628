// Peer sets: membership, host look-ups and their descriptions.
#include "core/peer_set.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace tovan {

std::string joinWithAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The index test picks the word before each part but the first: with three parts, i = 1 adds
    // ", " and i = 2, the last, adds " and ".
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

PeerSet& PeerSet::addLoopback() {
  std::unique_lock lock(mu_);
  loopback_ = true;
  return *this;
}

PeerSet& PeerSet::addRanges(std::string label, std::vector<AddressRange> ranges) {
  // An entry without ranges would admit nobody, yet describe() and detail() would still list its
  // label.
  if (ranges.empty()) return *this;
  std::unique_lock lock(mu_);
  ranges_.push_back(Ranges{std::move(label), std::move(ranges)});
  return *this;
}

PeerSet& PeerSet::addHost(std::string role, std::string name) {
  std::unique_lock lock(mu_);
  hosts_.push_back(Host{std::move(role), std::move(name), {}, false});
  return *this;
}

std::vector<Error> PeerSet::refresh() {
  // The names are copied in the order of hosts_, so that position i in names, and later in found,
  // stands for hosts_[i].
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& h : hosts_) names.push_back(h.name);
  }
  // Looked up outside the lock: a slow resolver must not hold up requests.
  std::vector<Error> errors;
  std::vector<std::optional<std::vector<IpAddress>>> found;
  for (const auto& name : names) {
    auto addresses = resolveHost(name);
    if (!addresses) {
      errors.push_back(addresses.error());
      // An empty optional holds the place of a failed look-up; without it, later results would
      // land on the wrong hosts.
      found.emplace_back();
    } else {
      found.emplace_back(std::move(*addresses));
    }
  }
  std::unique_lock lock(mu_);
  // Hosts are only ever appended, so the indexes still match after the unlocked look-ups. A host
  // added in the meantime lies past found.size() and waits for the next refresh().
  for (size_t i = 0; i < found.size() && i < hosts_.size(); ++i) {
    if (!found[i]) continue;
    Host& h = hosts_[i];
    h.addresses = std::move(*found[i]);
    // Computed from the addresses just stored, so the flag and the list change together under the
    // exclusive lock. An empty list gives false.
    h.thisMachine = std::any_of(h.addresses.begin(), h.addresses.end(), isThisMachine);
  }
  return errors;
}

bool PeerSet::contains(std::string_view peer) const {
  auto address = IpAddress::parse(peer);
  if (!address) return false;
  bool askMachine = false;
  {
    std::shared_lock lock(mu_);
    if (loopback_ && address->isLoopback()) return true;
    for (const auto& r : ranges_) {
      for (const auto& range : r.ranges) {
        if (range.contains(*address)) return true;
      }
    }
    for (const auto& h : hosts_) {
      if (std::find(h.addresses.begin(), h.addresses.end(), *address) != h.addresses.end()) return true;
      // Only noted here, since a later host may still match by address and spare the machine query
      // below.
      askMachine = askMachine || h.thisMachine;
    }
  }
  // The machine's addresses are listed only for peers that nothing else
  // admitted, and listed afresh (they change with the network).
  return askMachine && isThisMachine(*address);
}

std::string PeerSet::describe() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> parts;
  if (loopback_) parts.push_back("loopback");
  for (const auto& h : hosts_) {
    // Several hosts may share a role, which is named once: two hosts under "the slots' hosts" give
    // one entry. Range labels are not merged this way.
    if (std::find(parts.begin(), parts.end(), h.role) == parts.end()) parts.push_back(h.role);
  }
  for (const auto& r : ranges_) parts.push_back(r.label);
  return parts.empty() ? "nowhere" : joinWithAnd(parts);
}

std::string PeerSet::detail() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> parts;
  if (loopback_) parts.push_back("loopback");
  for (const auto& h : hosts_) {
    std::string part = h.role + " " + h.name;
    // Tested first because such a host has addresses too, but admits more than those.
    if (h.thisMachine) {
      part += " (this machine)";
    } else if (h.addresses.empty()) {
      part += " (not resolved yet)";
    } else {
      std::vector<std::string> texts;
      for (const auto& a : h.addresses) texts.push_back(a.text());
      std::string joined;
      for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
      part += " (" + joined + ")";
    }
    parts.push_back(std::move(part));
  }
  for (const auto& r : ranges_) {
    std::string part = r.label;
    for (const auto& range : r.ranges) part += " " + range.text();
    parts.push_back(std::move(part));
  }
  return parts.empty() ? "nowhere" : joinWithAnd(parts);
}

}  // namespace tovan
