// Confirming comment commands and closed pull requests with Forgejo.
#include "dispatcher/event_confirmation.h"

#include <iterator>

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "core/time.h"
#include "dispatcher/forge_names.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

namespace {

// Must stay longer than the confirmation window: an id forgotten while its comment is still listed
// could confirm a second event.
constexpr std::chrono::hours kRememberUsed{24};
constexpr size_t kMaxRemembered = 100000;

Error forgejoRefusal(const HttpResponse& response) {
  return Error::make(
      fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

// Two stops are the same command whatever their letter case ("STOP",
// "cancel"); requests must carry the same intent.
bool sameCommand(const ClaudeCommand& a, const ClaudeCommand& b) {
  // Two texts without a command don't match each other, and a stop never matches a request.
  if (!a.found || !b.found || a.stop != b.stop) return false;
  return a.stop || a.intent == b.intent;
}

struct ListedComment {
  int64_t id = 0;
  std::string login;
  std::string body;
};

// One malformed entry fails the whole list, so no decision is made on a partly read answer.
Result<std::vector<ListedComment>> readComments(const std::string& text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (!doc->is_array()) return Error::make("expected a list of comments");
  std::vector<ListedComment> out;
  for (const Json& item : *doc) {
    if (auto err = requireObject(item, "comment", false)) return err;
    ListedComment c;
    if (auto err = readField(item, "id", c.id)) return err;
    if (auto err = readField(item, "body", c.body)) return err;
    // A missing or null user leaves the login empty instead of failing the list.
    if (auto it = item.find("user"); it != item.end() && !it->is_null()) {
      if (auto err = requireObject(*it, "user", false)) return err;
      if (auto err = readField(*it, "login", c.login)) return err;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// `baseURL` is joined directly to paths that begin with "/", so it should not end in one. The
// window limits only the comment lookup, not the pull request lookup.
ForgejoEventConfirmer::ForgejoEventConfirmer(std::string baseURL, std::string token,
                                             std::shared_ptr<const HttpClient> client, std::chrono::seconds window)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)), window_(window) {}

// Reports only a failure to get a response; a refusal such as HTTP 404 comes back as a normal
// response, so each caller checks for status 200 itself.
Result<HttpResponse> ForgejoEventConfirmer::get(const std::string& path) const {
  HttpRequest request;
  request.url = baseURL_ + path;
  request.headers = {{"Authorization", "token " + token_}};
  return client_->send(request);
}

// This claims the comment just as confirmCommentId does and drops only the id. Calling both for
// one event makes the second call fail unless another matching comment is listed.
Error ForgejoEventConfirmer::confirmComment(const WakeupEvent& evt, const ClaudeCommand& command) {
  auto id = confirmCommentId(evt, command);
  return id ? Error() : id.error();
}

Result<int64_t> ForgejoEventConfirmer::confirmCommentId(const WakeupEvent& evt, const ClaudeCommand& command) {
  // These values come from the event and go into the request path or the matching, so they are
  // checked before anything is sent.
  if (!isValidRepo(evt.repo)) return Error::make("malformed repository " + quote(evt.repo));
  if (evt.issue < 1) return Error::make("the event names no issue");
  if (!isValidLogin(evt.user)) return Error::make("malformed user name " + quote(evt.user));

  const Time now = Time::now();
  // With a 600-second window, an event handled at 12:00:00 UTC asks for comments since 11:50:00.
  const std::string since =
      Time::fromUnix(now.unixSeconds() - window_.count(), 0, 0).utc().rfc3339();
  auto response = get(fmt::format("/api/v1/repos/{}/issues/{}/comments?since={}", evt.repo, evt.issue, since));
  if (!response) return Error::wrap("listing comments", response.error());
  if (response->status != 200) return Error::wrap("listing comments", forgejoRefusal(*response));
  auto comments = readComments(response->body);
  if (!comments) return Error::wrap("listing comments: parsing response", comments.error());

  const std::string login = lowerASCII(evt.user);
  int64_t alreadyUsed = 0;
  // Ages of used ids are measured on the steady clock, so setting the wall clock neither expires
  // nor prolongs them.
  const auto steadyNow = std::chrono::steady_clock::now();
  // Locked only after the request has returned, so a slow answer doesn't hold up other
  // confirmations. The check and the insertion below share this one lock; otherwise two
  // simultaneous events could claim the same comment.
  std::lock_guard lock(usedMu_);
  for (auto it = used_.begin(); it != used_.end();) {
    it = steadyNow - it->second > kRememberUsed ? used_.erase(it) : std::next(it);
  }
  for (const auto& c : *comments) {
    // An id of 0 means that the event names no comment, so each listed one is a candidate.
    if (evt.commentId != 0 && c.id != evt.commentId) continue;
    if (lowerASCII(c.login) != login || !sameCommand(parseClaudeCommand(c.body), command)) continue;
    // A used comment is passed over rather than refused at once, since the user may have repeated
    // the command. If comments 7 and 9 both match, the first event without an id takes 7, the
    // second takes 9 and a third is refused.
    if (used_.count(c.id) != 0) {
      alreadyUsed = c.id;
      continue;
    }
    // The map is ordered by id, so at the limit the lowest id goes, which is not necessarily the
    // one used longest ago.
    if (used_.size() >= kMaxRemembered) used_.erase(used_.begin());
    used_.emplace(c.id, steadyNow);
    return c.id;
  }
  if (alreadyUsed != 0) {
    return Error::make(fmt::format("not confirmed by Forgejo: comment {} has already been acted on", alreadyUsed));
  }
  return Error::make(fmt::format("not confirmed by Forgejo: no comment by {} since {} holds this command",
                                 quote(evt.user), since));
}

// Nothing is remembered here, so the same closed pull request can be confirmed repeatedly. A
// merged one counts too, because Forgejo reports its state as "closed".
Error ForgejoEventConfirmer::confirmPullRequestClosed(const std::string& repo, int64_t number) {
  if (!isValidRepo(repo)) return Error::make("malformed repository " + quote(repo));
  if (number < 1) return Error::make("the event names no pull request");
  auto response = get(fmt::format("/api/v1/repos/{}/pulls/{}", repo, number));
  if (!response) return Error::wrap("looking up the pull request", response.error());
  if (response->status != 200) return Error::wrap("looking up the pull request", forgejoRefusal(*response));
  auto doc = parseJson(response->body);
  if (!doc) return Error::wrap("looking up the pull request: parsing response", doc.error());
  std::string state;
  if (auto err = requireObject(*doc, "pull request", false)) {
    return Error::wrap("looking up the pull request: parsing response", err);
  }
  if (auto err = readField(*doc, "state", state)) {
    return Error::wrap("looking up the pull request: parsing response", err);
  }
  if (state != "closed") {
    return Error::make(fmt::format("not confirmed by Forgejo: pull request #{} is {}", number,
                                   state.empty() ? "in no known state" : quote(state)));
  }
  return {};
}

}  // namespace tovan::dispatcher
