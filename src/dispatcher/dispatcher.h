// The Dispatcher: the configured agent slots with their assignments, the
// queue of requests that found no slot, and every operation on them —
// persistence, assignment and drains, event intake and stops, the HTTP API
// and the outbound calls to slots. One per `dispatcher run`; tests drive it
// in-process.
//
// Locks: `mu_` guards the mutable slot fields and the queue; `saveMu_`
// serialises writes of the state file; the order is saveMu_ before mu_ and
// nothing saves while holding mu_. After every change, still under mu_, a
// read-only copy of slots and queue is published; listings and saves read
// that copy, so they never wait for an assignment that holds mu_ across slow
// slot calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "dispatcher/authorization.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
#include "dispatcher/event_confirmation.h"
#include "dispatcher/ledger.h"
#include "dispatcher/health_board.h"
#include "dispatcher/records.h"
#include "dispatcher/stop_outcome.h"
#include "identity/comment_catch_up.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

inline constexpr std::chrono::seconds kSlotCallTimeout{5};
// The relay may cut an event at 64 KiB; the same cap bounds broadcasts.
inline constexpr size_t kMaxEventBody = 65536;

class DispatcherMetrics;

struct DispatcherConfig {
  std::string repo;            // owner/name served
  std::string selfURL;         // http://<LAN address>:<port>, sent to slots as "dispatcher_url"
  std::string relayURL;        // relay base URL
  std::string matrixBotToken;  // forwarded in dispatch messages of Matrix requests; may be empty
  std::vector<SlotConfig> slots;
  std::shared_ptr<ForgejoCommenter> commenter;  // default identity; may be null (no comments)
  std::string stateFile;                        // empty disables persistence
  // Decides who may command through comments; null refuses every comment command.
  std::shared_ptr<CommandAuthorizer> authorizer;
  // Asks Forgejo whether a comment command or a closed pull request really
  // happened; null confirms nothing, so no such event is acted on.
  std::shared_ptr<EventConfirmer> confirmer;
  std::chrono::milliseconds slotTimeout = kSlotCallTimeout;
  // A slot busy for longer than this is stopped and its requester told; 0: never.
  std::chrono::nanoseconds maxBusy{0};
  // Signs every call to a slot and checks the signature of "/wakeup"
  // requests (a bad or stale one is refused); empty: nothing is signed.
  std::string fleetSecret;
  // Where identity checks are recorded for GET /health; made when null.
  std::shared_ptr<HealthBoard> health;
  // Lists the repository's comments for catchUp(); null: no catch-up.
  std::shared_ptr<const CommentCatchUp> catchUp;
  // The title of an issue, for the dispatch of a caught-up comment (the
  // listing names none); "" when unknown. May be empty.
  std::function<std::string(const std::string& repo, int64_t issue)> issueTitle;
  // How long handled keys are kept, and the age beyond which a missed
  // comment or Matrix message is no longer acted on.
  std::chrono::seconds catchUpMaxAge = std::chrono::hours(24);
  // How long a request waits for its unreachable sticky or pull-request-owner
  // slot before any free slot may take it.
  std::chrono::milliseconds heldBound = std::chrono::minutes(10);
  // Counts the outcomes (dispatcher_metrics.h); null counts nothing.
  std::shared_ptr<DispatcherMetrics> metrics;
};

// Where a request came from, beyond its event.
struct RequestOrigin {
  std::string matrixEventId;  // the Matrix event that carried it; "" for none
  // A held request offered again: the entry it came from (removed when the
  // request is decided) and whether its bound has passed.
  std::optional<HeldRequest> held;
  bool anySlot = false;
};

// How a comment reached the dispatcher.
enum class CommentSource {
  Delivered,  // a webhook event: Forgejo is asked whether it really happened
  CaughtUp,   // read from Forgejo's own listing: confirmed by construction
};

struct Route {
  std::string path;
  HttpHandler handler;
};

class Dispatcher;
std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config);

class Dispatcher {
 public:
  // The state as last committed: every slot by name and the queue, oldest first.
  struct View {
    std::map<std::string, SlotState> slots;
    std::vector<std::shared_ptr<const QueuedWork>> queue;
    // Each queued entry's state-file text, in the same order.
    std::vector<std::shared_ptr<const std::string>> queueText;
    std::shared_ptr<const Ledger> ledger;
    // When each entry was first queued in this process (a restored one: at
    // the start), for the metrics' age of the oldest.
    std::vector<std::chrono::steady_clock::time_point> queueSince;
  };

  ~Dispatcher();  // waits for background drains
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // --- persistence ---
  // Restores slots and queue from the state file (once, before serving).
  // A file refused for safety (a link, another owner, writable by others)
  // is an error that says what is wrong and how to mend it: a dispatcher
  // that could neither restore nor save would forget every change.
  Error load();
  // Writes the committed state to the state file; failures are logged.
  void save();

  // --- assignment and queue ---
  // Routes one request: sticky slot, PR-owner slot, any free slot, or the queue.
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt, const RequestOrigin& origin = {});
  // Hands waiting requests, oldest first, to free slots until none waits or
  // every free slot is taken or has failed in this drain (each failure puts
  // the request back at its place); true when at least one was handed over.
  bool tryDrainQueue();
  // tryDrainQueue on a background task.
  void startDrain();
  // From now on no new hand-over to a free slot starts: a request that still
  // needs one is queued (and saved) instead of trying further slots, and
  // drains do nothing. Requests waiting for mu_ then finish at once, so the
  // process can exit promptly; the queue is taken up again after a restart.
  // A follow-up still goes to its sticky slot.
  void beginShutdown() { shuttingDown_ = true; }
  // The compact dispatch message for `slotName`, keys in byte order.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const WakeupEvent& evt) const;

  // --- slot calls ---
  // Asks the listener who it is, records the answer on the health board,
  // and fails saying what failed (no answer, another name, no or another
  // fleet secret).
  Error verifySlotIdentity(const SlotConfig& slot) const;
  // Checks every configured slot's listener (without mu_), so the health
  // board shows a listener that went away or came back.
  void checkSlots() const;
  // With a delivery id, the request carries it in X-Tovan-Delivery (signed).
  Error postToSlot(const SlotConfig& slot, std::string_view body, const std::string& delivery = "") const;

  // --- intake and stops ---
  void HandleWakeup(const ServerRequest& request, ServerResponse& response);
  // Acts once per comment id: a comment already handled (or being handled)
  // is left alone, whichever road it came by.
  void handleIssueComment(const WakeupEvent& evt, CommentSource source = CommentSource::Delivered);
  // Also the entry of the embedded Matrix sync loop, which gives the event
  // id: an event already handled is left alone.
  void handleMatrixMessage(const WakeupEvent& evt, const std::string& matrixEventId = "");
  void handlePullRequestClosed(const WakeupEvent& evt);
  // Stops the slot working on the issue. `command`, when given, is a
  // person's stop comment: the issue's waiting request is withdrawn too, and
  // the comment is recorded as handled, with its acknowledgement (which says
  // what the stop did) owed, in the same save as the stop. Says what happened.
  StopOutcome stopSlotForIssue(const std::string& repo, int64_t issue, const WakeupEvent* command = nullptr);
  // Stops every slot busy for longer than --max-busy as of `now` (as a stop
  // would: stop message, freed, drain) and tells each requester; does
  // nothing when the limit is off.
  void stopOverdueWork(Time now);
  // When a busy slot's work will be stopped for running too long; nullopt
  // when the limit is off, the slot is not busy or its start is unknown.
  std::optional<Time> maxBusyDeadline(const SlotState& slot) const;
  // --- catching up (catch_up.cpp) ---
  // One round: every "/claude" comment written since the kept position and
  // not handled yet goes the way of a delivered one; then the busy slots'
  // pull requests are looked up. The first round only sets the position.
  Error catchUp();
  // Stops each busy slot whose assigned pull request Forgejo reports closed.
  void stopSlotsOfClosedPullRequests();
  // Sends the owed dispatches again (same delivery ids), posts the owed
  // acknowledgements (after looking for their markers where they may have
  // been posted) and offers every held request again.
  void resumeOwedWork();
  // Only the owed dispatches (dispatcher run sends them before it serves).
  void resendOwedDispatches();
  // The Matrix sync position, kept in the state file.
  std::string matrixPosition() const;
  void recordMatrixPosition(const std::string& nextBatch);
  bool matrixEventHandled(const std::string& eventId) const;
  std::chrono::seconds catchUpMaxAge() const { return catchUpMaxAge_; }

  // --- HTTP API ---
  std::vector<Route> Router();
  void HandleSlotFree(const ServerRequest& request, ServerResponse& response);
  void HandleSlotOpenedPR(const ServerRequest& request, ServerResponse& response);
  void HandleSlots(const ServerRequest& request, ServerResponse& response);
  void HandleQueue(const ServerRequest& request, ServerResponse& response);
  void HandleBroadcast(const ServerRequest& request, ServerResponse& response);
  void HandleHealth(const ServerRequest& request, ServerResponse& response);
  HealthBoard& health() const { return *health_; }

  // --- observation ---
  std::shared_ptr<const View> view() const;
  // Joins the drains started so far (tests use it to wait for them).
  void waitForBackgroundTasks() { tasks_.wait(); }
  const std::string& repo() const { return repo_; }
  const std::string& stateFile() const { return stateFile_; }

 private:
  std::string unknownSlotAnswer(const std::string& name) const;
  friend std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config);
  explicit Dispatcher(DispatcherConfig config);

  struct SlotRecord {
    SlotState state;
    // Held by a drain between choosing the slot and marking it busy, so no
    // other hand-over can choose it meanwhile.
    bool reserved = false;
  };
  struct QueueEntry {
    std::shared_ptr<const QueuedWork> work;
    std::shared_ptr<const std::string> text;  // encoded once, for every save
    uint64_t id = 0;
    // Being handed over by a drain: it stays in the queue (and in the saved
    // state) until the slot has accepted it.
    bool handingOver = false;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  };

  enum class HandOver { Done, SlotFailed, Nothing };
  // One hand-over of the oldest waiting request to a free slot not in
  // `failed`; a slot that fails is added to it.
  HandOver handOverOne(std::set<std::string>& failed);

  // All *Locked helpers require mu_.
  void publishLocked();
  bool handOverInFlightLocked(const std::string& repo, int64_t issue) const;
  // Waits (releasing mu_) until no drain is handing over a request for this
  // issue, so that decisions about it see the hand-over's outcome.
  void awaitHandOverLocked(std::unique_lock<std::mutex>& lock, const std::string& repo,
                           int64_t issue);
  // Sends the slot its stop message and frees it (its opened pull request
  // too); `AssignedAt` is kept.
  void stopSlotLocked(const std::string& name, SlotState& slot);
  ForgejoCommenter* commenterFor(const std::string& slotName) const;
  // --- the ledger (ledger_ops.cpp); *Locked require mu_ ---
  bool handledLocked(const WakeupEvent& evt, const std::string& matrixEventId) const;
  // Claims the request's key for this thread; false when it is handled or
  // being handled already.
  bool claimLocked(const WakeupEvent& evt, const std::string& matrixEventId);
  void releaseClaim(const WakeupEvent& evt, const std::string& matrixEventId);
  void markHandledLocked(const WakeupEvent& evt, const std::string& matrixEventId);
  std::string oweDispatchLocked(const std::string& slot, const std::string& intent, const WakeupEvent& evt);
  void forgetDispatchLocked(const std::string& delivery);
  // Returns the acknowledgement's id; "" when none is posted (no repository).
  std::string oweAckLocked(const WakeupEvent& evt, const std::string& kind, const std::string& slot,
                           const std::string& body, const char* failureLog, const std::string& delivery = "");
  void forgetAckLocked(const std::string& id);
  void holdLocked(const std::string& slot, const std::string& intent, const WakeupEvent& evt,
                  const RequestOrigin& origin);
  // Posts one owed acknowledgement (looking for its marker first when it may
  // have been posted) and forgets it once posted or found; saves.
  void postOwedAck(const std::string& id);
  void postOwedAcks(const std::vector<std::string>& ids);
  void offerHeldRequests();
  // Takes the saved ledger; owed dispatches whose slot is not back with that
  // work are queued again (persistence.cpp).
  void restoreLedgerLocked(std::unique_lock<std::mutex>& lock, Ledger saved);

  // Fixed after construction, read without a lock.
  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  std::map<std::string, SlotConfig> configs_;
  const std::shared_ptr<CommandAuthorizer> authorizer_;
  const std::shared_ptr<EventConfirmer> confirmer_;
  std::unique_ptr<HttpClient> client_;  // every call to a slot
  const std::string fleetSecret_;       // signs the calls to slots; empty: unsigned
  const std::chrono::nanoseconds maxBusy_;  // 0: work is never stopped for its length
  const std::string stateFile_;
  const std::shared_ptr<HealthBoard> health_;
  const std::shared_ptr<const CommentCatchUp> catchUp_;
  const std::function<std::string(const std::string& repo, int64_t issue)> issueTitle_;
  const std::chrono::seconds catchUpMaxAge_;
  const std::chrono::milliseconds heldBound_;
  std::mutex catchUpMu_;  // one catch-up round at a time
  const std::shared_ptr<DispatcherMetrics> metrics_;

  mutable std::mutex mu_;
  std::condition_variable handOverDone_;
  std::map<std::string, SlotRecord> slots_;
  std::vector<QueueEntry> queue_;
  uint64_t nextEntryId_ = 1;
  Ledger ledger_;
  std::set<int64_t> commentsInFlight_;
  std::set<std::string> matrixEventsInFlight_;
  uint64_t nextDelivery_ = 1;

  std::mutex saveMu_;
  bool stateFileProtected_ = false;  // an unreadable file could not be kept aside; under saveMu_
  // Why the file found at start-up was not trusted (a link, another owner,
  // writable by others); saves never replace it. Under saveMu_.
  std::string stateFileDistrust_;
  bool distrustLogged_ = false;

  mutable std::mutex viewMu_;
  std::shared_ptr<const View> view_;

  std::atomic<bool> shuttingDown_{false};

  BackgroundTasks tasks_;
};

}  // namespace tovan::dispatcher
