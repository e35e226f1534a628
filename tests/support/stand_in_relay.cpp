// The stand-in relay's registration table and its fan-out.
#include "support/stand_in_relay.h"

#include <thread>

#include "core/http_client.h"
#include "core/json.h"

namespace tovan::testing {

namespace {

// Keeps a table of registrations that requests to /register change, and posts events to the URLs
// in it. Two entries are the same only when repo, issue, branch and url all agree; that decides
// whether a POST adds or renews and what a DELETE removes. The table is guarded by mu_, but
// waitForRegistration() and deliver() work on the copy from registrations(), so the lock is not
// held while they sleep or send.
bool sameRegistration(const AgentRegistration& a, const AgentRegistration& b) {
  return a.repo == b.repo && a.issue == b.issue && a.branch == b.branch && a.url == b.url;
}

}  // namespace

StandInRelay::StandInRelay() { answerRegistrations(); }

void StandInRelay::answerRegistrations() {
  server_.on("*", "/register", [this](const RecordedRequest& r) { return onRegister(r); });
}

void StandInRelay::forgetRegistrations() {
  std::lock_guard lock(mu_);
  registrations_.clear();
}

StandInResponse StandInRelay::onRegister(const RecordedRequest& request) {
  // Runs before any check, so refused requests are observed too, and before mu_ is taken, so an
  // observer may call registrations() without a deadlock.
  if (observer_) observer_(request);
  if (request.method != "POST" && request.method != "DELETE") return {405, {}, "method not allowed\n"};
  AgentRegistration reg;
  auto body = parseJson(request.body);
  // The chain stops at the first check that yields an error. An issue of 0 with an empty branch is
  // let through, as deliver() takes that for a wildcard.
  if (!body || requireObject(*body, "registration", false) || readField(*body, "repo", reg.repo) ||
      readField(*body, "issue", reg.issue) || readField(*body, "branch", reg.branch) ||
      readField(*body, "url", reg.url) || reg.repo.empty() || reg.url.empty()) {
    return {400, {}, "invalid registration\n"};
  }
  // Held over both the search and the change, so two equal POSTs at the same time cannot both add
  // an entry.
  std::lock_guard lock(mu_);
  auto known = std::find_if(registrations_.begin(), registrations_.end(),
                            [&](const AgentRegistration& r) { return sameRegistration(r, reg); });
  if (request.method == "POST") {
    const bool added = known == registrations_.end();
    if (added) registrations_.push_back(reg);  // a renewal changes nothing
    return {200,
            {{"Content-Type", "application/json"}},
            relayRegistrationAnswer(added ? RelayRegistration::Added : RelayRegistration::Renewed)};
  }
  if (known == registrations_.end()) return {404, {}, "not registered\n"};
  registrations_.erase(known);
  return {200, {{"Content-Type", "application/json"}}, "{}"};
}

std::vector<AgentRegistration> StandInRelay::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

bool StandInRelay::waitForRegistration(const std::string& url, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const auto& r : registrations()) {
      if (r.url == url) return true;
    }
    // Checked after the search, so even a zero time-out looks at the table once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<StandInRelay::Delivery> StandInRelay::deliver(const std::string& eventJson) const {
  // An event that is not a JSON object leaves repo empty and so reaches nobody, since onRegister()
  // refuses an empty repo.
  std::string repo, branch;
  int64_t issue = 0;
  if (auto event = parseJson(eventJson); event && event->is_object()) {
    readField(*event, "repo", repo);
    readField(*event, "issue", issue);
    readField(*event, "branch", branch);
  }
  std::vector<Delivery> out;
  const HttpClient client(std::chrono::seconds(5));
  for (const auto& r : registrations()) {
    const bool wildcard = r.issue == 0 && r.branch.empty();
    // A registration for issue 42 gets events of issue 42 but not of 7; one with issue 0 and
    // branch "fix" gets only those of that branch. The tests for 0 and empty keep an unset field
    // from matching an event that lacks it.
    const bool watches = r.repo == repo && (wildcard || (r.issue != 0 && r.issue == issue) ||
                                            (!r.branch.empty() && r.branch == branch));
    if (!watches) continue;
    HttpRequest request{"POST", r.url, {{"Content-Type", "application/json"}}, eventJson};
    auto response = client.send(request);
    out.push_back(response ? Delivery{r.url, response->status, ""} : Delivery{r.url, 0, response.error().message()});
  }
  return out;
}

}  // namespace tovan::testing
