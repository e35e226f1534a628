// The outboxes' journal, their delivery workers and the retry rule.
#include "relay/outbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "identity/hop_signature.h"

namespace tovan::relay {

namespace {

// A journal is rewritten from what is live once it holds this many lines
// more than that (and twice as many).
constexpr size_t kCompactSlack = 1000;
// Comments are remembered a little longer than events are kept, so a
// catch-up that overlaps the oldest accepted ones still knows them.
constexpr int64_t kCommentMemorySlack = 3600;

// Thins out post()'s log for a receiver that keeps failing: tries 1, 2, 4, 8 and so on are logged.
// For 6 the test is 110 & 101 = 100 in binary, not zero, so false; 0 is false as well.
bool powerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// One line holds the event and all its takers, under the keys load() reads back. `to` may be
// empty: for a comment nobody takes, the line still records that it was accepted.
std::string acceptLine(const OutboxEvent& e, const std::vector<std::string>& to) {
  OrderedJson line = OrderedJson::object();
  line["accept"] = e.id;
  line["at"] = e.acceptedAt;
  line["repo"] = e.repo;
  if (e.commentId != 0) line["comment_id"] = e.commentId;
  line["body"] = e.body;
  line["to"] = to;
  return toJson(line);
}

// Takes one receiver off an accepted event. load() matches on URL and id together, so the event
// stays undelivered for its other receivers.
std::string doneLine(const std::string& id, const std::string& url) {
  OrderedJson line = OrderedJson::object();
  line["done"] = id;
  line["url"] = url;
  return toJson(line);
}

// Keeps a comment known after its accept line is gone, as when compaction finds no queue holding
// the event any more.
std::string commentLine(int64_t id, int64_t at) {
  OrderedJson line = OrderedJson::object();
  line["comment"] = id;
  line["at"] = at;
  return toJson(line);
}

std::string positionLine(const std::string& repo, const Time& at) {
  OrderedJson line = OrderedJson::object();
  line["position"] = repo;
  line["at"] = at.utc().rfc3339Nano();
  return toJson(line);
}

}  // namespace

// With the default 1s and 60s, failures 1, 2 and 6 give 1s, 2s and 32s; 7 reaches 64s and is cut
// to 60s. The loop stops at maxRetry, so a long row of failures cannot overflow the delay.
std::chrono::milliseconds retryDelay(const OutboxSettings& settings, int failures) {
  auto delay = settings.firstRetry;
  for (int i = 1; i < failures && delay < settings.maxRetry; ++i) delay *= 2;
  return std::min(delay, settings.maxRetry);
}

// post() asks this only about answers of 300 or more: 503 is tried again, 404 is final.
bool worthRetrying(int status) { return status >= 500 || status == 408 || status == 429; }

Outbox::Outbox(OutboxSettings settings, std::string journalPath, std::string fleetSecret,
               std::function<int64_t()> now)
    : settings_(settings), secret_(std::move(fleetSecret)), now_(std::move(now)), client_(settings.timeout) {
  if (!journalPath.empty()) journal_ = std::make_unique<RecordLog>(std::move(journalPath));
}

Outbox::~Outbox() { stop(); }

// Replays the journal in file order into local queues, takes off what is done or too old, and then
// rewrites the file with the rest. It must come before start(), so that no worker sees a
// half-restored state.
std::vector<std::string> Outbox::load() {
  std::vector<std::string> logLines;
  if (!journal_) return logLines;
  auto lines = journal_->read();
  std::lock_guard lock(mu_);
  if (!lines) {
    distrust_ = lines.error().message();
    logLines.push_back(fmt::format("refusing the outbox journal: {}; undelivered events are kept in memory only "
                                   "until it is removed and the relay restarted",
                                   distrust_));
    // With journal_ null the later writes are skipped, so a file that could not be read is left as
    // it was found.
    journal_.reset();
    return logLines;
  }
  std::map<std::string, std::vector<std::shared_ptr<OutboxEvent>>> queues;
  // Gathered over the whole journal and applied only after the last line, so the replay does not
  // search the queues at each "done".
  std::set<std::pair<std::string, std::string>> done;  // (url, id)
  size_t unreadable = 0;
  for (const auto& text : *lines) {
    auto doc = parseJson(text);
    if (!doc || !doc->is_object()) {
      ++unreadable;
      continue;
    }
    std::string id, url, repo, at;
    int64_t when = 0, comment = 0;
    if (doc->contains("accept")) {
      auto e = std::make_shared<OutboxEvent>();
      if (readField(*doc, "accept", e->id) || readField(*doc, "at", e->acceptedAt) ||
          readField(*doc, "repo", e->repo) || readField(*doc, "comment_id", e->commentId) ||
          readField(*doc, "body", e->body) || !doc->contains("to") || !(*doc)["to"].is_array()) {
        ++unreadable;
        continue;
      }
      // Numbers are given afresh in file order, which is the order of acceptance because
      // snapshotLocked() writes by sequence. The queues of all the receivers share this one event
      // object.
      e->sequence = ++sequence_;
      if (e->commentId != 0) comments_[e->commentId] = e->acceptedAt;
      for (const auto& to : (*doc)["to"]) {
        if (to.is_string()) queues[to.get<std::string>()].push_back(e);
      }
    } else if (doc->contains("done")) {
      if (readField(*doc, "done", id) || readField(*doc, "url", url)) {
        ++unreadable;
        continue;
      }
      done.emplace(url, id);
    } else if (doc->contains("comment")) {
      if (readField(*doc, "comment", comment) || readField(*doc, "at", when)) {
        ++unreadable;
        continue;
      }
      // A new id starts at 0, so the maximum is then the line's own time; for a known id an older
      // line cannot shorten the memory.
      comments_[comment] = std::max(comments_[comment], when);
    } else if (doc->contains("position")) {
      if (readField(*doc, "position", repo) || readField(*doc, "at", at)) {
        ++unreadable;
        continue;
      }
      if (auto t = Time::parseRFC3339(at)) positions_[repo] = *t;
    } else {
      ++unreadable;
    }
  }
  const int64_t now = now_();
  size_t restored = 0;
  for (auto& [url, list] : queues) {
    Receiver& r = receivers_[url];
    for (auto& e : list) {
      if (done.count({url, e->id}) != 0) continue;
      // Age counts from acceptance, not from the restart, so time spent down uses up maxAge. An
      // event exactly maxAge old is still restored.
      if (now - e->acceptedAt > settings_.maxAge.count()) continue;
      r.queue.push_back(e);
      ++restored;
    }
    // A receiver with nothing left gets no entry, so the count logged below covers only those with
    // events waiting.
    if (r.queue.empty()) receivers_.erase(url);
  }
  if (unreadable > 0) logLines.push_back(fmt::format("the outbox journal had {} unreadable lines; skipped", unreadable));
  // Must come before compactLocked(), which resets journal_ when the rewrite fails; path() would
  // then go through a null pointer.
  logLines.push_back(fmt::format("restored {} undelivered events for {} receivers from {}", restored,
                                 receivers_.size(), journal_->path()));
  compactLocked();
  if (!journal_) logLines.push_back("the outbox journal cannot be written (" + distrust_ + "); kept in memory only");
  return logLines;
}

// Counts from the threads already there, so a second call adds none.
void Outbox::start() {
  std::lock_guard lock(mu_);
  for (size_t i = workers_.size(); i < settings_.workers; ++i) workers_.emplace_back([this] { work(); });
}

// The queues are left alone, unlike in FanOut: their events are still in the journal for the next
// load(). joinable() and the clear() make a repeated call harmless.
void Outbox::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

// The order is duplicate check, bound, journal, memory. The lock is held across the synced append,
// so two deliveries of the same comment cannot both pass the check, and journal order equals queue
// order.
Result<AcceptOutcome> Outbox::accept(const OutboxEvent& event, const std::vector<std::string>& receivers) {
  std::unique_lock lock(mu_);
  if (event.commentId != 0 && comments_.count(event.commentId) != 0) return AcceptOutcome::AlreadyAccepted;
  auto e = std::make_shared<OutboxEvent>(event);
  if (e->arrived == std::chrono::system_clock::time_point{}) e->arrived = std::chrono::system_clock::now();
  std::vector<std::string> takers;
  for (const auto& url : receivers) {
    auto it = receivers_.find(url);
    if (it != receivers_.end() && it->second.queue.size() >= settings_.maxPerReceiver) {
      ++it->second.dropped;
      reportLocked(*e, DeliveryOutcome::Failed);
      logf("relay: delivery {} to {} dropped: its outbox already holds {} events", e->id, url,
           settings_.maxPerReceiver);
      continue;
    }
    takers.push_back(url);
  }
  // An event without takers is journaled only if it is a comment, whose id must be remembered. A
  // failed append returns before the comment or the queues change, so the same delivery can be
  // offered again.
  if (journal_ && (!takers.empty() || e->commentId != 0)) {
    if (auto err = journal_->append(acceptLine(*e, takers), Durability::Synced)) {
      return Error::wrap("recording the delivery", err);
    }
  }
  e->sequence = ++sequence_;
  if (e->commentId != 0) comments_[e->commentId] = e->acceptedAt;
  for (const auto& url : takers) receivers_[url].queue.push_back(e);
  lock.unlock();
  if (!takers.empty()) wake_.notify_all();
  return AcceptOutcome::Accepted;
}

bool Outbox::commentAccepted(int64_t commentId) const {
  std::lock_guard lock(mu_);
  return comments_.count(commentId) != 0;
}

std::optional<Time> Outbox::position(const std::string& repo) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(repo);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

// The journal goes first: after an error the position in memory is still the old one.
Error Outbox::setPosition(const std::string& repo, const Time& at) {
  std::lock_guard lock(mu_);
  if (journal_) {
    if (auto err = journal_->append(positionLine(repo, at), Durability::Synced)) {
      return Error::wrap("recording the catch-up position", err);
    }
  }
  positions_[repo] = at;
  return {};
}

// Clearing failures along with nextTry restarts the backoff, so the next failure waits firstRetry
// again and not a grown delay. An unknown receiver has nothing queued, and no entry is made for
// it.
void Outbox::wake(const std::string& receiver) {
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(receiver);
    if (it == receivers_.end()) return;
    it->second.held = false;  // registered, so up: nothing stays held for it
    it->second.failures = 0;
    it->second.nextTry = {};
  }
  wake_.notify_all();
}

// Makes the entry if there is none, so a receiver can be held before its first event. The flag is
// not journaled: load() restores receivers unheld, and hold() has to be called again before
// start().
void Outbox::hold(const std::string& receiver) {
  std::lock_guard lock(mu_);
  receivers_[receiver].held = true;
}

Outbox::Released Outbox::release(const std::string& receiver, const std::function<bool(const OutboxEvent&)>& wanted) {
  Released released;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(receiver);
    if (it == receivers_.end()) return released;
    Receiver& r = it->second;
    r.held = false;
    r.failures = 0;
    r.nextTry = {};
    // `wanted` is called with mu_ held, so it must not call the outbox. Each refused event gets
    // its "done" line, or a restart would bring it back.
    std::erase_if(r.queue, [&](const std::shared_ptr<const OutboxEvent>& e) {
      if (wanted(*e)) return false;
      ++r.dropped;
      ++released.dropped;
      reportLocked(*e, DeliveryOutcome::Failed);
      doneLocked(receiver, *e);
      return true;
    });
    released.kept = r.queue.size();
    maybeCompactLocked();
  }
  wake_.notify_all();
  return released;
}

void Outbox::retain(const std::set<std::string>& live) {
  std::lock_guard lock(mu_);
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    if (live.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (const size_t n = it->second.queue.size(); n > 0) {
      logf("relay: {} undelivered events for {} dropped: no registration names it any more", n, it->first);
    }
    // dropLocked() may erase the entry, so the loop goes on from the iterator it returns.
    it = dropLocked(it);
  }
}

size_t Outbox::forget(const std::string& receiver) {
  std::lock_guard lock(mu_);
  auto it = receivers_.find(receiver);
  if (it == receivers_.end()) return 0;
  const size_t n = it->second.queue.size();
  dropLocked(it);
  return n;
}

// Returns the entry after `it`. One with a POST in flight cannot be erased yet, as work() still
// has to find its `forgotten` mark; it stays, emptied, until then.
std::map<std::string, Outbox::Receiver>::iterator Outbox::dropLocked(std::map<std::string, Receiver>::iterator it) {
  for (const auto& e : it->second.queue) {
    reportLocked(*e, DeliveryOutcome::Failed);
    doneLocked(it->first, *e);
  }
  // Emptied before the compaction below, whose snapshot would otherwise write the dropped events
  // back as undelivered.
  it->second.queue.clear();
  auto next = std::next(it);
  if (it->second.inFlight) {
    it->second.forgotten = true;  // erased when its POST returns
  } else {
    next = receivers_.erase(it);
  }
  maybeCompactLocked();
  return next;
}

ReceiverDepth Outbox::depth(const std::string& receiver) const {
  std::lock_guard lock(mu_);
  ReceiverDepth d;
  auto it = receivers_.find(receiver);
  if (it == receivers_.end()) return d;
  d.depth = it->second.queue.size();
  d.dropped = it->second.dropped;
  if (!it->second.queue.empty()) d.oldestAt = it->second.queue.front()->acceptedAt;
  return d;
}

// Each round picks the first receiver that is due, in URL order, and sends its oldest event. The
// lock is held except while waiting and during the POST, so state read before the POST must be
// looked up again after it.
void Outbox::work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> earliest;
    std::string url;
    for (auto& [u, r] : receivers_) {
      if (r.inFlight || r.queue.empty() || r.forgotten || r.held) continue;
      if (r.nextTry <= now) {
        url = u;
        break;
      }
      // The earliest next try becomes the deadline of the wait; without one, only a notify can
      // bring new work.
      if (!earliest || r.nextTry < *earliest) earliest = r.nextTry;
    }
    if (url.empty()) {
      if (earliest) {
        wake_.wait_until(lock, *earliest);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    Receiver& r = receivers_[url];
    // A shared pointer of its own keeps the event alive while release() or dropLocked() may take
    // it out of the queue during the POST.
    std::shared_ptr<const OutboxEvent> head = r.queue.front();
    if (now_() - head->acceptedAt > settings_.maxAge.count()) {
      r.queue.pop_front();
      ++r.dropped;
      reportLocked(*head, DeliveryOutcome::Failed);
      doneLocked(url, *head);
      maybeCompactLocked();
      logf("relay: delivery {} to {} dropped: undelivered for {}s", head->id, url, settings_.maxAge.count());
      continue;
    }
    // Set before unlocking: the scan above passes over this receiver, so no second worker can
    // overtake the head with a later event.
    r.inFlight = true;
    lock.unlock();
    const Result_ outcome = post(url, *head);
    lock.lock();
    auto it = receivers_.find(url);
    if (it == receivers_.end()) continue;
    Receiver& after = it->second;
    after.inFlight = false;
    if (after.forgotten) {
      receivers_.erase(it);
      continue;
    }
    // The other workers may be waiting without a deadline: they must see
    // this receiver's next try (or next event).
    wake_.notify_all();
    if (outcome == Result_::Retry) {
      reportLocked(*head, DeliveryOutcome::Retried);
      ++after.failures;
      // Set after the notify but still under the lock, so a woken worker sees the new time. The
      // event stays at the head, and later ones wait behind it.
      after.nextTry = std::chrono::steady_clock::now() + retryDelay(settings_, after.failures);
      continue;
    }
    if (outcome == Result_::Refused) ++after.dropped;
    reportLocked(*head, outcome == Result_::Delivered ? DeliveryOutcome::Delivered : DeliveryOutcome::Failed);
    if (outcome == Result_::Delivered && after.failures > 0) {
      logf("relay: delivery {} to {} delivered after {} failed tries", head->id, url, after.failures);
    }
    after.failures = 0;
    after.nextTry = {};
    // release() may have removed the head during the POST; without the comparison, the next event
    // would be popped undelivered.
    if (!after.queue.empty() && after.queue.front() == head) after.queue.pop_front();
    doneLocked(url, *head);
    maybeCompactLocked();
  }
}

void Outbox::reportLocked(const OutboxEvent& event, DeliveryOutcome outcome) const {
  if (settings_.onOutcome) settings_.onOutcome(event, outcome);
}

// Called without the lock, which it takes only to read the failure count. It changes no state:
// work() acts on the result.
Outbox::Result_ Outbox::post(const std::string& url, const OutboxEvent& event) {
  HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, event.body};
  request.headers.push_back({std::string(kHopDeliveryHeader), event.id});
  signHop(request, secret_);
  auto response = client_.send(request);
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(url);
    // work() raises the count only after this returns, so the current try is one more: 0 failures
    // so far means try 1.
    if (it != receivers_.end()) failures = it->second.failures + 1;
  }
  if (response && response->status < 300) return Result_::Delivered;
  if (response && !worthRetrying(response->status)) {
    logf("relay: delivery {} to {}: refused with HTTP {}; not tried again", event.id, url, response->status);
    return Result_::Refused;
  }
  if (powerOfTwo(failures)) {
    const std::string why = response ? fmt::format("HTTP {}", response->status) : response.error().message();
    logf("relay: delivery {} to {} failed (try {}): {}; tried again in {}ms", event.id, url, failures, why,
         retryDelay(settings_, failures).count());
  }
  return Result_::Retry;
}

void Outbox::doneLocked(const std::string& url, const OutboxEvent& event) {
  if (!journal_) return;
  // Buffered: a "done" lost to a power cut only repeats a delivery, which
  // the receiver's delivery id makes harmless.
  if (auto err = journal_->append(doneLine(event.id, url), Durability::Buffered)) {
    logf("relay: outbox journal: {}", err.message());
  }
}

// With 100 live events and 300 lines at the last rewrite, the limit is 1000 + 2 * 300 = 1600
// lines. An event waiting for three receivers counts as three here.
void Outbox::maybeCompactLocked() {
  if (!journal_) return;
  size_t live = 0;
  for (const auto& [u, r] : receivers_) live += r.queue.size();
  if (journal_->appended() > kCompactSlack + 2 * std::max(live, journal_->rewritten())) compactLocked();
}

// Turns the per-receiver queues back into one accept line per event, naming just the receivers
// still waiting for it. The map's order by sequence is what lets load() rebuild each queue oldest
// first.
std::vector<std::string> Outbox::snapshotLocked() const {
  std::map<uint64_t, std::pair<std::shared_ptr<const OutboxEvent>, std::vector<std::string>>> bySequence;
  for (const auto& [url, r] : receivers_) {
    for (const auto& e : r.queue) {
      auto& slot = bySequence[e->sequence];
      slot.first = e;
      slot.second.push_back(url);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [id, at] : comments_) lines.push_back(commentLine(id, at));
  for (const auto& [seq, entry] : bySequence) lines.push_back(acceptLine(*entry.first, entry.second));
  for (const auto& [repo, at] : positions_) lines.push_back(positionLine(repo, at));
  return lines;
}

// With maxAge at 24 hours the horizon lies 86400 + 3600 = 90000 seconds back; a comment accepted
// exactly then is kept.
void Outbox::pruneCommentsLocked(int64_t now) {
  const int64_t horizon = now - settings_.maxAge.count() - kCommentMemorySlack;
  std::erase_if(comments_, [horizon](const auto& entry) { return entry.second < horizon; });
}

// Prunes first so that expired comments do not enter the snapshot. After a failed rewrite the
// outbox goes on without a journal, and load() tells this from journal_ being null.
void Outbox::compactLocked() {
  if (!journal_) return;
  pruneCommentsLocked(now_());
  if (auto err = journal_->rewrite(snapshotLocked())) {
    distrust_ = err.message();
    logf("relay: rewriting the outbox journal failed: {}; undelivered events are kept in memory only",
         err.message());
    journal_.reset();
  }
}

}  // namespace tovan::relay
