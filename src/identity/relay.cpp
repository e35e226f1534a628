// The webhook relay call: POST registers (or renews) a listener URL for a
// repository, issue or branch; DELETE with the same body removes it.
#include "identity/relay.h"

#include "core/json.h"
#include "identity/hop_signature.h"

namespace tovan {

std::string AgentRegistration::toJson() const {
  OrderedJson value = OrderedJson::object();
  value["repo"] = repo;
  if (issue != 0) value["issue"] = issue;
  if (!branch.empty()) value["branch"] = branch;
  value["url"] = url;
  return tovan::toJson(value);
}

Error relayCall(const std::string& method, const std::string& url, const std::string& repo,
                int64_t issue, const std::string& branch, const std::string& listenerURL,
                std::chrono::milliseconds timeout, std::string_view fleetSecret) {
  const AgentRegistration registration{repo, issue, branch, listenerURL};

  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = registration.toJson();
  signHop(request, fleetSecret);

  const HttpClient client(timeout);
  auto response = client.send(request);
  if (!response) return response.error();
  if (response->status < 300) return {};
  return Error::make("relay returned HTTP " + std::to_string(response->status) + ": " +
                     response->body);
}

}  // namespace tovan
