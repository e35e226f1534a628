// The webhook relay call: POST registers (or renews) a listener URL for a
// repository, issue or branch; DELETE with the same body removes it.
#include "identity/relay.h"

#include "core/json.h"
#include "identity/fleet_secret.h"
#include "identity/hop_signature.h"

namespace tovan {

// Builds a relay registration body, sends it signed, and turns the HTTP answer into an Error or a
// RelayRegistration. relayCall and relayRegister share relayExchange, which fills an
// AgentRegistration, serialises it and signs the result. relayRegister then reads the
// "registration" field that relayRegistrationAnswer writes for the relay's side. checkRelayFlag
// stands apart and looks only at the form of a --relay value.
std::string AgentRegistration::toJson() const {
  OrderedJson value = OrderedJson::object();
  value["repo"] = repo;
  if (issue != 0) value["issue"] = issue;
  if (!branch.empty()) value["branch"] = branch;
  value["url"] = url;
  return tovan::toJson(value);
}

namespace {

// The call, its answer when the status is below 300.
Result<HttpResponse> relayExchange(const std::string& method, const std::string& url, const std::string& repo,
                                   int64_t issue, const std::string& branch, const std::string& listenerURL,
                                   std::chrono::milliseconds timeout, std::string_view fleetSecret) {
  const AgentRegistration registration{repo, issue, branch, listenerURL};

  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = registration.toJson();
  // The signature covers the body as it stands here, so the body must be final before this call; a
  // later change would make the signature fail at the relay.
  signHop(request, fleetSecret);

  const HttpClient client(timeout);
  auto response = client.send(request);
  if (!response) return response.error();
  // A 3xx status that gets this far is an error too, since the body is then no answer to a
  // registration.
  if (response->status < 300) return response;
  std::string answer = response->body;
  // The relay's words say what it wants; what this host lacks is said here.
  if (response->status == 401 && fleetSecret.empty()) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    // The trailing newlines and spaces are gone by now, so "unauthorized\n" goes on as one line,
    // with the hint in brackets after it.
    answer += " (this host has no fleet secret: " + whereTheFleetSecretGoes() + ", the same as the relay's)\n";
  }
  return Error::make("relay returned HTTP " + std::to_string(response->status) + ": " + answer);
}

}  // namespace

Error relayCall(const std::string& method, const std::string& url, const std::string& repo,
                int64_t issue, const std::string& branch, const std::string& listenerURL,
                std::chrono::milliseconds timeout, std::string_view fleetSecret) {
  auto response = relayExchange(method, url, repo, issue, branch, listenerURL, timeout, fleetSecret);
  // A status of 300 or more has already become an error in relayExchange, so having a response
  // means success and its body is ignored.
  return response ? Error() : response.error();
}

Result<RelayRegistration> relayRegister(const std::string& url, const std::string& repo, int64_t issue,
                                        const std::string& branch, const std::string& listenerURL,
                                        std::chrono::milliseconds timeout, std::string_view fleetSecret) {
  auto response = relayExchange("POST", url, repo, issue, branch, listenerURL, timeout, fleetSecret);
  if (!response) return response.error();
  auto doc = parseJson(response->body);
  // The relay has already accepted the registration, so an answer that cannot be read gives
  // Unknown, not a failure.
  if (!doc || !doc->is_object()) return RelayRegistration::Unknown;
  auto it = doc->find("registration");
  if (it == doc->end() || !it->is_string()) return RelayRegistration::Unknown;
  if (*it == "added") return RelayRegistration::Added;
  if (*it == "renewed") return RelayRegistration::Renewed;
  return RelayRegistration::Unknown;
}

std::string relayRegistrationAnswer(RelayRegistration what) {
  switch (what) {
    case RelayRegistration::Added: return R"({"registration":"added"})";
    case RelayRegistration::Renewed: return R"({"registration":"renewed"})";
    case RelayRegistration::Unknown: break;
  }
  // relayRegister reads this back as Unknown, because the object has no "registration" field.
  return "{}";
}

Error checkRelayFlag(const std::string& url) {
  // An empty value passes as no relay given; otherwise only the presence of "://" is tested.
  if (url.empty() || url.find("://") != std::string::npos) return {};
  return Error::usage("invalid --relay \"" + url + "\": the URL has no scheme; give http://" + url);
}

}  // namespace tovan
