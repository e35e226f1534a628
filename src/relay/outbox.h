// The relay's outboxes: one per receiver (a listener URL), holding the events
// accepted for it, oldest first, until it answers 2xx. Every accepted event
// is journaled (beside the registrations file, 0600) before accept()
// returns, and every delivery after it is done, so a relay restarted (or
// killed at any moment) resumes exactly the undelivered ones.
//
// Delivery: one POST in flight per receiver, so its order is kept; a
// connection failure, a time-out or a 5xx (or 408/429) is retried after a
// growing wait (firstRetry doubling up to maxRetry); any other answer of 300
// or more means "refused" and the event is dropped for that receiver. An
// event waits at most maxAge; a receiver holds at most maxPerReceiver, and
// an event beyond that is dropped for it, logged and counted. Each POST
// carries the event's X-Tovan-Delivery id, the same on every try, and the
// fleet signature.
//
// A receiver may be held (its registrations departed, see
// registration_table.h): its events are kept and journaled as for any
// other, but none is POSTed until it is released.
//
// The journal also remembers the comments already accepted (for maxAge),
// so that a comment is relayed once whether it came by webhook, by catch-up
// or both, and the catch-up positions of the repositories.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http_client.h"
#include "core/record_log.h"
#include "core/result.h"
#include "core/time.h"

namespace tovan::relay {

struct OutboxEvent;

// What became of one try of one event for one receiver (for the metrics).
enum class DeliveryOutcome { Delivered, Failed, Retried };

struct OutboxSettings {
  size_t workers = 16;  // POSTs in flight at most (one per receiver)
  size_t maxPerReceiver = 10000;
  std::chrono::seconds maxAge{std::chrono::hours(24)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // each POST
  std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
  std::chrono::milliseconds maxRetry{std::chrono::seconds(60)};
  // Told of each delivery's end (Delivered, or Failed: refused, too old or
  // beyond the bound) and of each try to be repeated (Retried); called with
  // the outbox's lock held, so it must not call the outbox.
  std::function<void(const OutboxEvent& event, DeliveryOutcome outcome)> onOutcome;
};

// The wait before try number `failures + 1`: firstRetry doubled per failure
// before, never more than maxRetry.
std::chrono::milliseconds retryDelay(const OutboxSettings& settings, int failures);

// Whether an answer of that status means the receiver may take the event later.
bool worthRetrying(int status);

struct OutboxEvent {
  std::string id;         // X-Tovan-Delivery
  int64_t acceptedAt = 0; // Unix seconds
  std::string repo;
  int64_t commentId = 0;  // 0: not a comment
  std::string body;       // what is POSTed
  uint64_t sequence = 0;  // order of acceptance (set by the outbox)
  // When the relay took it, in memory only (set by accept(); unset for an
  // event restored from the journal, whose acceptedAt then says it).
  std::chrono::system_clock::time_point arrived{};
};

enum class AcceptOutcome { Accepted, AlreadyAccepted };

struct ReceiverDepth {
  size_t depth = 0;
  int64_t oldestAt = 0;  // Unix seconds of the oldest undelivered; 0 when none
  uint64_t dropped = 0;  // beyond the bound, too old, or refused, since the start
};

class Outbox {
 public:
  // `journalPath` empty: kept in memory only. `now` gives Unix seconds.
  Outbox(OutboxSettings settings, std::string journalPath, std::string fleetSecret,
         std::function<int64_t()> now);
  ~Outbox();  // stop()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Restores the journal and opens it for writing; called once, before
  // anything else. Returns the lines to log.
  std::vector<std::string> load();
  // Starts delivering.
  void start();
  // Ends the workers; POSTs in flight end first; nothing is lost.
  void stop();

  // Records the event for each receiver (a receiver already holding the
  // most it may is skipped, logged and counted) and returns once it is
  // journaled. A comment accepted before is AlreadyAccepted and not relayed
  // again. An error means nothing was recorded.
  Result<AcceptOutcome> accept(const OutboxEvent& event, const std::vector<std::string>& receivers);
  bool commentAccepted(int64_t commentId) const;

  // The catch-up position of a repository (journaled with the events).
  std::optional<Time> position(const std::string& repo) const;
  Error setPosition(const std::string& repo, const Time& at);

  // A receiver that registered or renewed: its next try is now, and it is
  // no longer held.
  void wake(const std::string& receiver);
  // Keeps what comes for a receiver without POSTing it, until release().
  void hold(const std::string& receiver);
  // Delivers a held receiver's events again (its next try is now), those
  // `wanted` refuses dropped and counted; returns how many of each.
  struct Released {
    size_t kept = 0;
    size_t dropped = 0;
  };
  Released release(const std::string& receiver, const std::function<bool(const OutboxEvent&)>& wanted);
  // Drops the outboxes of receivers not in `live` (deregistered or expired).
  void retain(const std::set<std::string>& live);
  // Drops one receiver's outbox (its last registration expired); returns
  // how many undelivered events went with it. The caller logs.
  size_t forget(const std::string& receiver);
  ReceiverDepth depth(const std::string& receiver) const;

 private:
  struct Receiver {
    std::deque<std::shared_ptr<const OutboxEvent>> queue;
    bool inFlight = false;
    int failures = 0;
    std::chrono::steady_clock::time_point nextTry{};
    uint64_t dropped = 0;
    bool forgotten = false;  // retained away while a POST was in flight
    bool held = false;       // kept, not POSTed (hold/release)
  };
  enum class Result_ { Delivered, Refused, Retry };

  void work();
  Result_ post(const std::string& url, const OutboxEvent& event);
  void doneLocked(const std::string& url, const OutboxEvent& event);
  void reportLocked(const OutboxEvent& event, DeliveryOutcome outcome) const;
  // Erases a receiver and its events (each done and counted as failed).
  std::map<std::string, Receiver>::iterator dropLocked(std::map<std::string, Receiver>::iterator it);
  void compactLocked();
  // Compacts once the journal holds much more than what is live.
  void maybeCompactLocked();
  std::vector<std::string> snapshotLocked() const;
  void pruneCommentsLocked(int64_t now);

  const OutboxSettings settings_;
  const std::string secret_;
  const std::function<int64_t()> now_;
  const HttpClient client_;
  std::unique_ptr<RecordLog> journal_;  // null: memory only
  std::string distrust_;                // why the journal is not written

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Receiver> receivers_;
  std::unordered_map<int64_t, int64_t> comments_;  // comment id -> accepted at
  std::map<std::string, Time> positions_;
  uint64_t sequence_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace tovan::relay
