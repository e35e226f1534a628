// Access rules and the table a server checks them in.
#include "core/access_table.h"

#include <fmt/format.h>

namespace tovan {

// Builds access rules as closures over a request and looks them up by exact path.
// AccessTable::check runs the rule stored for the path and passes on its verdict, and refusalLine
// turns a refusal into log text.
AccessRule anyone() {
  return [](const ServerRequest&) { return AccessVerdict::admit(); };
}

AccessRule onlyFrom(std::shared_ptr<const PeerSet> peers, std::string subject) {
  return [peers = std::move(peers), subject = std::move(subject)](const ServerRequest& request) {
    if (peers->contains(request.remoteAddr)) return AccessVerdict::admit();
    return AccessVerdict::refuse(fmt::format("{} is only accepted from {}", subject, peers->describe()));
  };
}

AccessRule anyOf(std::vector<AccessRule> rules) {
  return [rules = std::move(rules)](const ServerRequest& request) {
    // This start value is what an empty rule list returns, so no rules means refusal. Otherwise
    // the first admitting rule ends the loop, and list order decides whose refusal is reported.
    AccessVerdict last = AccessVerdict::refuse("forbidden");
    for (const auto& rule : rules) {
      last = rule(request);
      if (last.admitted) return last;
    }
    return last;
  };
}

AccessTable& AccessTable::route(std::string path, AccessRule rule) {
  rules_[std::move(path)] = std::move(rule);
  return *this;
}

AccessVerdict AccessTable::check(const ServerRequest& request) const {
  auto it = rules_.find(request.path);
  if (it == rules_.end()) return AccessVerdict::refuse("forbidden", 403, "undeclared");
  return it->second(request);
}

std::string refusalLine(const ServerRequest& request, const AccessVerdict& verdict) {
  // The method is the peer's text: nothing in it may start a line of its own.
  std::string method = request.method.substr(0, 16);
  for (char& c : method) {
    // Spaces are replaced too, so the method stays one word: "GET X" is logged as "GET?X".
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return fmt::format("refusing {} {} from {}: {}", method, request.path, request.remoteAddr, verdict.refusal);
}

}  // namespace tovan
