// Reading the fields of a Forgejo delivery into a wakeup event.
#include "relay/event_mapping.h"

#include <initializer_list>
#include <random>

#include <fmt/format.h>

#include "core/json.h"
#include "identity/hop_signature.h"

namespace tovan::relay {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The value at the path of keys, or null when any step is missing or not an object.
const Json* at(const Json& doc, std::initializer_list<std::string_view> path) {
  // The result points into `doc`, so it must not outlive it. A key that is present with a JSON
  // null yields a pointer to that null, not nullptr, which is why the callers also check the type.
  const Json* cur = &doc;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A missing value and one of another type both give "". The type check comes first because get
// would throw on a non-string.
std::string text(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = at(doc, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Only JSON integers count: 12 gives 12, while "12" and 12.0 give 0, which the callers reject as
// an issue number.
int64_t number(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = at(doc, path);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}

MappedDelivery ignored(std::string reason) {
  return MappedDelivery{DeliveryKind::Ignored, {}, {}, std::move(reason)};
}

MappedDelivery invalid(std::string reason) {
  return MappedDelivery{DeliveryKind::Invalid, {}, {}, std::move(reason)};
}

MappedDelivery comment(const Json& doc) {
  const std::string action = text(doc, {"action"});
  // Checked before the other fields, so an edited or deleted comment is ignored even when its
  // repository or issue number is missing.
  if (action != "created") return ignored("a comment " + action + ", not a new comment");
  MappedDelivery out{DeliveryKind::Relayed};
  out.event.event = "issue_comment";
  out.event.repo = text(doc, {"repository", "full_name"});
  out.event.issue = number(doc, {"issue", "number"});
  out.event.title = text(doc, {"issue", "title"});
  out.event.user = text(doc, {"comment", "user", "login"});
  out.event.comment = text(doc, {"comment", "body"});
  out.event.commentId = number(doc, {"comment", "id"});
  if (out.event.repo.empty() || out.event.issue <= 0) return invalid("a comment without repository or issue number");
  return out;
}

MappedDelivery pullRequest(const Json& doc) {
  const std::string action = text(doc, {"action"});
  if (action != "closed") return ignored("pull request " + action);
  const Json* merged = at(doc, {"pull_request", "merged"});
  // Without this flag a merge cannot be told from a plain close, so the delivery is invalid
  // instead of being given a guessed status.
  if (merged == nullptr || !merged->is_boolean()) return invalid("a closed pull request without \"merged\"");
  MappedDelivery out{DeliveryKind::Relayed};
  out.event.event = "pull_request_closed";
  out.event.repo = text(doc, {"repository", "full_name"});
  out.event.issue = number(doc, {"number"});
  // The top-level number wins; the one inside pull_request is read only when the first is absent,
  // not an integer or 0.
  if (out.event.issue == 0) out.event.issue = number(doc, {"pull_request", "number"});
  out.event.status = merged->get<bool>() ? "merged" : "closed";
  if (out.event.repo.empty() || out.event.issue <= 0) {
    return invalid("a pull request without repository or number");
  }
  return out;
}

// The branch a run ran on: the full ref of its triggering event when that
// names a branch, the head branch of a pull request's run, else the short
// ref unless it names a pull request ("#13") or a tag.
std::string runBranch(const Json& run) {
  // The payload is a JSON document stored as a string inside the run, hence the second parse. If
  // it does not parse, the short ref at the end decides.
  const std::string payloadText = text(run, {"event_payload"});
  if (auto payload = parseJson(payloadText); payload && payload->is_object()) {
    const std::string ref = text(*payload, {"ref"});
    // "refs/heads/feature/x" gives "feature/x": only the prefix is cut, so slashes in the branch
    // name survive.
    if (ref.compare(0, kHeadsPrefix.size(), kHeadsPrefix) == 0) return ref.substr(kHeadsPrefix.size());
    if (std::string head = text(*payload, {"pull_request", "head", "ref"}); !head.empty()) return head;
    // Returning here keeps "refs/tags/v1" from falling through to the short ref, where a tag's
    // name would pass for a branch.
    if (!ref.empty()) return {};  // a tag
  }
  std::string pretty = text(run, {"prettyref"});
  if (!pretty.empty() && pretty[0] == '#') return {};
  return pretty;
}

MappedDelivery actionRun(const Json& doc) {
  const Json* run = at(doc, {"run"});
  if (run == nullptr || !run->is_object()) return invalid("a run event without \"run\"");
  MappedDelivery out{DeliveryKind::Relayed};
  out.event.event = "action_run";
  // Read from inside the run, not from the top level as for comments and pull requests. An empty
  // branch is accepted below; only a missing repository makes the run invalid.
  out.event.repo = text(*run, {"repository", "full_name"});
  out.event.branch = runBranch(*run);
  out.event.status = text(*run, {"status"});
  out.workflow = text(*run, {"workflow_id"});
  if (out.event.repo.empty()) return invalid("a run without repository");
  return out;
}

}  // namespace

std::string MappedDelivery::body() const {
  OrderedJson value = event.toJsonValue();
  if (!workflow.empty()) value["workflow"] = workflow;
  return toJson(value);
}

MappedDelivery mapDelivery(std::string_view eventName, std::string_view body) {
  // Answered before the body is parsed, so a push counts as a test whatever it carries.
  if (eventName == "push") return MappedDelivery{DeliveryKind::Test, {}, {}, "test delivery"};
  const bool known = eventName == "issue_comment" || eventName == "pull_request" ||
                     eventName == "action_run_success" || eventName == "action_run_failure";
  // Also decided before parsing: an unknown event with a broken body is ignored, not invalid. It
  // leaves just the two run events for the last return below.
  if (!known) return ignored("event " + std::string(eventName.empty() ? "(none)" : eventName) + " is not relayed");
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return invalid("the body is not a JSON object");
  if (eventName == "issue_comment") return comment(*doc);
  if (eventName == "pull_request") return pullRequest(*doc);
  return actionRun(*doc);
}

// Fills the same event fields as comment() does for a webhook, so both routes give one comment the
// same delivery id. Unlike comment() it checks nothing, so the caller must supply a repository and
// a positive issue number.
MappedDelivery mapListedComment(const std::string& repo, const ForgeComment& c, const std::string& title) {
  MappedDelivery out{DeliveryKind::Relayed};
  out.event.event = "issue_comment";
  out.event.repo = repo;
  out.event.issue = c.issue;
  out.event.title = title;
  out.event.user = c.login;
  out.event.comment = c.body;
  out.event.commentId = c.id;
  return out;
}

std::string deliveryId(const MappedDelivery& mapped, std::string_view forgejoDelivery) {
  // The comment's own id goes first, so comment 42 is "comment-42" whichever way it arrived, and a
  // repeat can be recognised.
  if (mapped.event.commentId > 0) return fmt::format("comment-{}", mapped.event.commentId);
  if (isValidDeliveryId(forgejoDelivery)) return std::string(forgejoDelivery);
  // One generator per thread, seeded on first use, needs no lock. The id has 32 zero-padded hex
  // digits and is new on each call, so it must be kept for retries, not computed again.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("relay-{:016x}{:016x}", random(), random());
}

}  // namespace tovan::relay
