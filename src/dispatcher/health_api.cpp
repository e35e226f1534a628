// GET /health: the health board with every configured slot.
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

void Dispatcher::HandleHealth(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET") return response.text(405, "method not allowed");
  std::vector<std::string> names;
  for (const auto& [name, config] : configs_) names.push_back(name);
  response.json(200, health_->listing(names));
}

}  // namespace tovan::dispatcher
