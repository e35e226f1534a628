// A catch-up round of the relay: list, map, accept, then move the position.
#include "relay/relay_catch_up.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "relay/event_mapping.h"
#include "relay/relay_metrics.h"

namespace tovan::relay {

namespace {

// Finds comments that no webhook brought and puts them into the outbox as events. A round takes
// the repositories from the registration table and, for each, polls for comments since the stored
// position, looks up the issue's title, maps the comment, asks the table for the URLs and hands
// the event to the outbox. The position is stored last, so a round that stops early is repeated
// from the old position, and comments already accepted are then skipped. A title that cannot be
// read becomes an empty string and does not hold the event back.
std::string lookupTitle(const HttpClient& client, const CatchUpSource& source, const std::string& repo,
                        int64_t issue) {
  HttpRequest request;
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}", source.forgejoURL, repo, issue);
  if (!source.token.empty()) request.headers = {{"Authorization", "token " + source.token}};
  auto response = client.send(request);
  if (!response || response->status != 200) {
    logf("relay: catch-up: the title of {}#{} could not be read ({}); the event goes without it", repo, issue,
         response ? fmt::format("HTTP {}", response->status) : response.error().message());
    return "";
  }
  auto doc = parseJson(response->body);
  std::string title;
  if (doc && doc->is_object()) (void)readField(*doc, "title", title);
  return title;
}

}  // namespace

RelayCatchUp::RelayCatchUp(CommentCatchUp catchUp, TitleLookup titles, RegistrationTable& table, Outbox& outbox,
                           std::function<int64_t()> clock, RelayMetrics* metrics)
    : catchUp_(std::move(catchUp)), titles_(std::move(titles)), table_(table), outbox_(outbox),
      clock_(std::move(clock)), metrics_(metrics) {}

std::unique_ptr<RelayCatchUp> RelayCatchUp::overForgejo(const CatchUpSource& source, const HttpClient& client,
                                       RegistrationTable& table, Outbox& outbox, std::function<int64_t()> clock,
                                       RelayMetrics* metrics) {
  // The title lookup keeps a copy of `source`, which may be gone once this call returns, but only
  // a reference to the client, which is why the client has to live longer.
  return std::make_unique<RelayCatchUp>(
      CommentCatchUp(CommentCatchUp::forgejoLister(client, source.forgejoURL, source.token), {}),
      [&client, source](const std::string& repo, int64_t issue) { return lookupTitle(client, source, repo, issue); },
      table, outbox, std::move(clock), metrics);
}

void RelayCatchUp::round() {
  std::lock_guard lock(roundMu_);
  // Forgejo's names ignore case: one round per repository however it was written.
  std::map<std::string, std::string> repos;  // key -> as first registered
  // list returns copies, so the table is not locked during the requests that follow. emplace keeps
  // the first spelling: "Org/App" and then "org/app" give one round under the key "org/app", asked
  // for as "Org/App".
  for (const auto& r : table_.list(clock_())) repos.emplace(lowerASCII(r.reg.repo), r.reg.repo);
  for (const auto& [key, repo] : repos) catchUp(key, repo);
}

void RelayCatchUp::catchUp(const std::string& key, const std::string& repo) {
  const std::optional<Time> position = outbox_.position(key);
  auto round = catchUp_.poll(repo, position, Time::now().utc());
  // Only this repository is given up for now; its position is untouched and round goes on with the
  // next one.
  if (!round) {
    logf("relay: catch-up of {}: {}; tried again at the next round", repo, round.error().message());
    return;
  }
  for (const auto& c : round->tooOld) {
    logf("relay: catch-up of {}: comment {} on #{} was written at {}, longer ago than {}s; skipped", repo, c.id,
         c.issue, c.created.utc().rfc3339(), catchUp_.options().maxAge.count());
  }
  // One title lookup per issue and round, however many comments it has. A failed lookup is
  // remembered as "" too, so it is not repeated for each comment.
  std::map<int64_t, std::string> titles;
  for (const auto& c : round->fresh) {
    // Checked before the title lookup, so comments that came by webhook cost no request.
    if (outbox_.commentAccepted(c.id)) continue;
    auto title = titles.find(c.issue);
    if (title == titles.end()) title = titles.emplace(c.issue, titles_ ? titles_(repo, c.issue) : "").first;
    const MappedDelivery mapped = mapListedComment(repo, c, title->second);
    // Asked anew for each comment, so registrations that change during a long round count. The
    // event is offered to the outbox even when no URL matches.
    const auto urls = table_.targets(mapped.scope(), clock_());
    OutboxEvent event{deliveryId(mapped, ""), clock_(), repo, c.id, mapped.body()};
    auto accepted = outbox_.accept(event, urls);
    if (!accepted) {
      logf("relay: catch-up of {}: comment {}: {}; the position stays", repo, c.id, accepted.error().message());
      // Leaving before setPosition makes the next round list this comment again; moving on would
      // put the position past an event that was not recorded.
      return;
    }
    // The webhook may have delivered the same comment since the check above. Then accept says so,
    // and it is neither counted nor logged as caught up.
    if (*accepted == AcceptOutcome::Accepted) {
      if (metrics_ != nullptr) metrics_->received.add({mapped.event.event, "catch_up"});
      logf("relay: catch-up of {}: comment {} on #{} never came by webhook -> {} listeners (as {})", repo, c.id,
           c.issue, urls.size(), event.id);
    }
  }
  // If this fails the next round lists the same comments again, and the commentAccepted check
  // skips those already taken.
  if (auto err = outbox_.setPosition(key, round->nextPosition)) {
    logf("relay: catch-up of {}: {}", repo, err.message());
  }
}

}  // namespace tovan::relay
