// The start-up, serving and shutdown of `dispatcher run`.
#include "dispatcher/run_command.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/duration.h"
#include "core/file.h"
#include "core/http_server.h"
#include "core/http_url.h"
#include "core/json.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/quote.h"
#include "core/settings.h"
#include "core/service_notify.h"
#include "core/shutdown_signal.h"
#include "core/time.h"
#include "core/tunable.h"
#include "dispatcher/access.h"
#include "dispatcher/authorization.h"
#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/event_confirmation.h"
#include "dispatcher/matrix_callback.h"
#include "dispatcher/max_busy.h"
#include "dispatcher/own_logins.h"
#include "dispatcher/run_tokens.h"
#include "dispatcher/slot_flags.h"
#include "dispatcher/trim_space.h"
#include "identity/comment_catch_up.h"
#include "identity/credentials.h"
#include "identity/fleet_secret.h"
#include "identity/relay.h"
#include "identity/relay_renewal.h"
#include "identity/repository_name.h"
#include "identity/service_repository.h"
#include "identity/slot.h"
#include "identity/tokens.h"
#include "matrix/syncer.h"

namespace tovan::dispatcher {

namespace {

using namespace std::chrono_literals;

std::string stripPrefix(std::string text, std::string_view prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

// The program's own tokens, whose logins Forgejo is asked for.
std::vector<OwnLogins::Account> ownAccounts(const std::string& token, const std::vector<SlotConfig>& slots) {
  std::vector<OwnLogins::Account> accounts{{"the dispatcher", token}};
  for (const auto& slot : slots) {
    if (!slot.token.empty()) accounts.push_back({"slot " + slot.name, slot.token});
  }
  return accounts;
}

void logCommanderPolicy(const CommanderPolicy& policy) {
  if (policy.acceptEveryone) {
    logf("dispatcher: /claude commands accepted from every commenter (--allow-any-commenter)");
  } else if (policy.allowedUsers.empty()) {
    logf("dispatcher: /claude commands accepted from users with write access to the repository");
  } else {
    logf("dispatcher: /claude commands accepted from users with write access to the repository and {}",
         fmt::join(policy.allowedUsers, ", "));
  }
  if (policy.learntLogins && !policy.learntLogins->allKnown()) {
    logf("dispatcher: comment commands are refused until the logins of own accounts are known");
  } else if (policy.learntLogins) {
    logf("dispatcher: comments by own accounts never command: {}", fmt::join(policy.learntLogins->logins(), ", "));
  }
}

// The embedded sync loop's token, saying where it was found when that was
// the credentials file.
std::string matrixSyncToken(const RunOptions& o) {
  MatrixSyncToken found = matrixSyncTokenOf(o);
  if (found.fromCredentials) {
    logf("dispatcher: matrix sync token auto-discovered from credentials.json (tovan-dispatcher)");
  }
  return found.token;
}

// Closed when `dispatcher run` returns: the loop's callbacks then do nothing,
// and closing waits for a callback in progress, so none runs while the
// process ends. The loop itself may still be inside a long poll, which
// touches nothing of ours.
struct MatrixGate {
  std::mutex mu;
  bool closed = false;
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
};

// Starts the sync loop on a task of its own that shares ownership of what it
// uses, so it may outlive this command: the request in flight is never cut,
// and after `stop` the loop ends once that request has been handled.
void startMatrixSync(const RunOptions& o, const std::string& token, std::shared_ptr<Dispatcher> dispatcher,
                     std::shared_ptr<MatrixSenderPolicy> policy, std::shared_ptr<MatrixGate> gate,
                     std::stop_token stop) {
  matrix::MatrixSyncerConfig config;
  config.client = matrix::newMatrixSyncClient(o.matrixHomeserver, token);
  config.watchAll = true;
  // The position is kept in the state file: a restart resumes from it, and
  // each event is acted on once (its id is saved with what it caused).
  config.since = dispatcher->matrixPosition();
  config.maxAge = std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher->catchUpMaxAge());
  config.onPosition = [gate, dispatcher](const std::string& nextBatch) {
    std::lock_guard<std::mutex> lock(gate->mu);
    if (!gate->closed) dispatcher->recordMatrixPosition(nextBatch);
  };
  auto onRequest = matrixRequestCallback(std::move(dispatcher), policy);
  config.onEvent = [gate, onRequest](const matrix::MatrixMessage& m) {
    std::lock_guard<std::mutex> lock(gate->mu);
    if (!gate->closed) onRequest(m.roomID, m.sender, m.body, m.eventID);
  };
  config.logf = [gate](const std::string& line) {
    std::lock_guard<std::mutex> lock(gate->mu);
    if (!gate->closed) logLine(line);
  };
  config.onIdentity = [policy](const std::string& mxid) { policy->learnOwnID(mxid); };
  auto syncer = std::make_shared<matrix::MatrixSyncer>(std::move(config));
  std::thread([syncer, gate, stop] {
    Error err = syncer->Run(stop);
    std::lock_guard<std::mutex> lock(gate->mu);
    if (err && !gate->closed) logf("dispatcher: matrix sync exited: {}", err.message());
  }).detach();
}

// The base URL the relay and the slots reach this dispatcher at: --url, or
// http://<LAN address>:<port>.
Result<std::string> advertisedURL(const RunOptions& o) {
  if (!o.url.empty()) {
    if (auto why = checkHttpURL(o.url)) return Error::usage("invalid --url " + quote(o.url) + ": the URL " + why.message());
    std::string url = o.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  auto ip = lanIP();
  if (!ip) {
    return Error::wrapAs("detecting LAN IP: " + ip.error().message() +
                             " (give the URL the relay and the slots reach this dispatcher at with --url)",
                         ip.error());
  }
  return fmt::format("http://{}:{}", *ip, o.port);
}

}  // namespace

RunSeams RunSeams::defaults() {
  RunSeams seams;
  seams.relayRefresh = relayRenewalPeriod();
  seams.relayStartTimeout = tunableDuration("relay_timeout", 30s);
  seams.relayStopTimeout = tunableDuration("relay_stop_timeout", 10s);
  seams.ownLoginsRetry = tunableDuration("own_logins_retry", 30s);
  seams.queueRetry = tunableDuration("queue_retry", kQueueRetryPeriod);
  seams.heldBound = tunableDuration("held_bound", std::chrono::minutes(10));
  seams.slotCheck = tunableDuration("slot_check", 60s);
  return seams;
}

Error runDispatcher(const RunOptions& given, const RunSeams& seams) {
  // What the relay is told must be what is served: a port the server cannot
  // take as given would advertise one and listen on another.
  if (given.port < 1 || given.port > 65535) {
    return Error::usage(fmt::format("invalid --port {}: must be between 1 and 65535", given.port));
  }
  if (auto err = checkRelayFlag(given.relay)) return err;
  auto repo = serviceRepository(given.repo);
  if (!repo) return repo.error();
  RunOptions o = given;
  o.repo = repo->repo;
  if (repo->from != "--repo") logf("dispatcher: serving repo={} (from {})", o.repo, repo->from);
  if (o.maxBusy < std::chrono::nanoseconds::zero()) {
    return Error::usage(fmt::format("invalid --max-busy {}: give a length such as 8h, or 0 to never stop work",
                                    formatDuration(o.maxBusy)));
  }
  if (o.catchUpInterval < 1s) {
    return Error::usage(fmt::format("invalid --catch-up-interval {}: must be at least 1s", formatDuration(o.catchUpInterval)));
  }
  if (o.catchUpMaxAge < 1min) {
    return Error::usage(fmt::format("invalid --catch-up-max-age {}: must be at least 1m0s", formatDuration(o.catchUpMaxAge)));
  }
  auto slots = parseSlotFlags(o.slots);
  if (!slots) return slots.error();
  if (slots->empty()) return Error::usage("at least one --slot is required");
  // Tokens from files, so that no secret stands on the command line, where
  // every local account can read it.
  std::vector<std::string> slotTokens;
  if (!o.slotTokenFile.empty()) {
    auto fromFile = readSlotTokenFile(o.slotTokenFile);
    if (!fromFile) return Error::wrap("reading --slot-token-file", fromFile.error());
    slotTokens = std::move(*fromFile);
  }
  slotTokens.insert(slotTokens.end(), o.slotTokens.begin(), o.slotTokens.end());
  if (auto err = applySlotTokens(*slots, slotTokens)) return err;
  auto matrixPolicy = MatrixSenderPolicy::make(o.allowMatrixSenders);
  if (!matrixPolicy) return matrixPolicy.error();
  auto allowFrom = parseAddressRanges(o.allowFrom, "--allow-from");
  if (!allowFrom) return allowFrom.error();
  auto advertised = advertisedURL(o);
  if (!advertised) return advertised.error();
  const std::string selfURL = *advertised;
  const std::string wakeupURL = selfURL + "/wakeup";

  std::string token = o.forgejoToken;
  if (!o.forgejoTokenFile.empty()) {
    if (!token.empty()) return Error::make("give --forgejo-token or --forgejo-token-file, not both");
    auto fromFile = readTokenFile(o.forgejoTokenFile);
    if (!fromFile) return Error::wrap("reading --forgejo-token-file", fromFile.error());
    token = std::move(*fromFile);
  }
  if (token.empty()) {
    auto resolved = resolveToken(stripPrefix(stripPrefix(o.forgejoURL, "https://"), "http://"));
    if (!resolved) {
      return Error::wrapAs("no Forgejo token: " + resolved.error().message() +
                               " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                           resolved.error());
    }
    token = *resolved;
  }

  auto fleetSecret = loadFleetSecret();
  if (!fleetSecret) return fleetSecret.error();
  DispatcherAccess access(*slots, std::move(*allowFrom), *fleetSecret);

  auto commentClient = std::make_shared<HttpClient>(kCommentTimeout);
  auto commenter = std::make_shared<HTTPCommenter>(o.forgejoURL, token, commentClient);

  CommanderPolicy policy;
  auto ownLogins = std::make_shared<OwnLogins>(
      ownAccounts(token, *slots),
      [forgejoURL = o.forgejoURL, commentClient](const std::string& t) {
        return lookupForgejoLogin(forgejoURL, t, *commentClient);
      },
      [](const std::string& line) { logf("{}", line); });
  const bool loginsKnown = ownLogins->learn();
  policy.learntLogins = ownLogins;
  policy.allowedUsers.insert(o.allowUsers.begin(), o.allowUsers.end());
  policy.acceptEveryone = o.allowAnyCommenter;
  logCommanderPolicy(policy);
  logf("dispatcher: comment commands and closed pull requests are acted on only when Forgejo confirms them "
       "(comments listed since {} minutes before)",
       ForgejoEventConfirmer::kDefaultWindow.count());

  DispatcherConfig config;
  config.repo = o.repo;
  config.selfURL = selfURL;
  config.relayURL = o.relay;
  config.matrixBotToken = matrixBotTokenOf(o);
  config.slots = *slots;
  config.commenter = commenter;
  config.stateFile = o.stateFile;
  config.fleetSecret = *fleetSecret;
  config.maxBusy = o.maxBusy;
  auto health = std::make_shared<HealthBoard>();
  health->setOwnLogins([ownLogins] {
    HealthBoard::OwnLoginsView view;
    for (const auto& login : ownLogins->logins()) view.known.push_back(login);
    view.unknownOwners = ownLogins->unknownOwners();
    return view;
  });
  config.health = health;
  MetricRegistry registry;
  auto metrics = std::make_shared<DispatcherMetrics>(registry);
  config.metrics = metrics;
  config.authorizer =
      std::make_shared<ForgejoPermissionAuthorizer>(o.forgejoURL, token, commentClient, std::move(policy));
  config.confirmer = std::make_shared<ForgejoEventConfirmer>(o.forgejoURL, token, commentClient);
  const auto maxAge = std::chrono::duration_cast<std::chrono::seconds>(o.catchUpMaxAge);
  config.catchUp = std::make_shared<CommentCatchUp>(
      [commentClient, forgejoURL = o.forgejoURL, token](const std::string& repo, Time since) {
        return listRepositoryComments(*commentClient, forgejoURL, token, repo, since);
      },
      CommentCatchUp::Options{.maxAge = maxAge});
  config.catchUpMaxAge = maxAge;
  config.issueTitle = [commentClient, forgejoURL = o.forgejoURL, token](const std::string& repo, int64_t issue) {
    HttpRequest request;
    request.url = fmt::format("{}/api/v1/repos/{}/issues/{}", forgejoURL, repo, issue);
    request.headers = {{"Authorization", "token " + token}};
    auto response = commentClient->send(request);
    std::string title;
    if (!response || response->status != 200) return title;
    if (auto doc = parseJson(response->body); doc && doc->is_object()) (void)readField(*doc, "title", title);
    return title;
  };
  config.heldBound = seams.heldBound;
  std::shared_ptr<Dispatcher> dispatcher = NewDispatcher(std::move(config));
  metrics->readAtScrape([weak = std::weak_ptr<Dispatcher>(dispatcher)] {
    auto alive = weak.lock();
    return alive ? alive->view() : nullptr;
  });

  if (auto err = dispatcher->load()) return err;
  // A dispatch saved but not confirmed before the last stop goes out again
  // (with its delivery id) before anything new is routed.
  dispatcher->resendOwedDispatches();
  dispatcher->startDrain();  // work queued before a restart can start at once

  // The port is taken before the relay learns the URL: an event the relay
  // delivers at once is then accepted (it waits for serve() below) instead of
  // refused, and a port in use leaves no registration behind that would send
  // every event of the repository to whoever holds it.
  HttpServer server;
  for (auto& route : dispatcher->Router()) server.handle(route.path, std::move(route.handler));
  metrics->http.attach(server);
  auto refreshAccess = [&access] {
    for (const auto& err : access.refresh()) {
      logf("dispatcher: {} (reports from that host are accepted from the addresses it last resolved to, if any)",
           err.message());
    }
  };
  refreshAccess();
  server.restrict(access.table(), [](const std::string& line) { logf("dispatcher: {}", line); });
  logf("dispatcher: {}", access.describe());
  if (auto err = server.listen("0.0.0.0", o.port)) return err;

  const std::string registerURL = o.relay + "/register";
  if (auto err = relayCall("POST", registerURL, o.repo, 0, "", wakeupURL, seams.relayStartTimeout, *fleetSecret)) {
    return Error::wrap("registering with relay", err);
  }
  health->relayRegistered(o.relay, Time::now(), seams.relayRefresh);
  logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", o.relay, o.repo, wakeupURL);

  // Own logins that Forgejo could not tell at start are asked again until
  // known; comment commands wait for them (authorization.h).
  std::optional<PeriodicTask> learnLogins;
  if (!loginsKnown) {
    learnLogins.emplace(seams.ownLoginsRetry, [ownLogins] {
      if (ownLogins->allKnown()) return;
      if (ownLogins->learn()) {
        logf("dispatcher: comments by own accounts never command: {}", fmt::join(ownLogins->logins(), ", "));
      }
    });
  }

  RenewalLog renewals;
  PeriodicTask refresh(seams.relayRefresh, [&] {
    refreshAccess();
    auto renewed = relayRegister(registerURL, o.repo, 0, "", wakeupURL, seams.relayStartTimeout, *fleetSecret);
    if (!renewed) {
      logf("dispatcher: relay re-register failed: {}", renewed.error().message());
      health->relayFailed(o.relay, renewed.error().message(), Time::now(), seams.relayRefresh);
      renewals.failed();
    } else {
      const auto line = renewals.accepted(*renewed);
      logAt(line.level, "dispatcher", line.message, {{"relay", o.relay}, {"url", wakeupURL}});
      health->relayRegistered(o.relay, Time::now(), seams.relayRefresh);
    }
  });

  // A request queued while a free slot's listener was down would otherwise
  // wait for the next freeing, which may never come: while requests wait and
  // a slot is free, drain again every so often.
  PeriodicTask retryDrain(seams.queueRetry, [&] {
    dispatcher->resumeOwedWork();
    dispatcher->tryDrainQueue();
  });

  // Comments no webhook brought (the dispatcher was down, a delivery
  // failed): at start and every --catch-up-interval. While own logins are
  // unknown every comment command would be refused, so the round waits and
  // the position stays.
  auto catchUpRound = [dispatcher, ownLogins] {
    if (!ownLogins->allKnown()) {
      logf("dispatcher: catch-up waits until the logins of own accounts are known");
      return;
    }
    (void)dispatcher->catchUp();
  };
  PeriodicTask catchUpTask(std::chrono::duration_cast<std::chrono::milliseconds>(o.catchUpInterval), catchUpRound);
  std::thread startRound([dispatcher, catchUpRound] {
    dispatcher->resumeOwedWork();
    catchUpRound();
  });
  struct JoinOnReturn {
    std::thread& t;
    ~JoinOnReturn() { t.join(); }
  } joinStartRound{startRound};
  // What `dispatcher status` shows of each listener is at most this old
  // (besides the checks each hand-over makes).
  PeriodicTask slotCheck(seams.slotCheck, [&] { dispatcher->checkSlots(); });

  // Work that never ends (a crashed or hung agent) frees its slot.
  std::optional<PeriodicTask> maxBusyWatch;
  if (o.maxBusy > std::chrono::nanoseconds::zero()) {
    maxBusyWatch.emplace(maxBusyCheckPeriod(o.maxBusy), [&] { dispatcher->stopOverdueWork(Time::now()); });
    logf("dispatcher: work busy for longer than --max-busy {} is stopped and its requester told",
         formatDuration(o.maxBusy));
  }

  ShutdownSignal ownSignal;
  ShutdownSignal& signal = seams.shutdown != nullptr ? *seams.shutdown : ownSignal;
  if (seams.shutdown == nullptr) {
    if (auto err = ownSignal.catchSignals()) return err;
  }
  std::atomic<bool> closing{false};
  ShutdownTask shutdownTask(signal, [&] {
    logf("dispatcher: shutting down...");
    if (auto err = notifyStopping()) logf("dispatcher: {}", err.message());
    dispatcher->beginShutdown();
    if (auto err = relayCall("DELETE", registerURL, o.repo, 0, "", wakeupURL, seams.relayStopTimeout,
                             *fleetSecret)) {
      logf("dispatcher: deregister failed: {}", err.message());
    }
    closing = true;
    server.close();
  });

  std::stop_source matrixStop;
  auto matrixGate = std::make_shared<MatrixGate>();
  struct StopMatrixOnReturn {
    std::stop_source& stop;
    MatrixGate& gate;
    ~StopMatrixOnReturn() {
      stop.request_stop();
      gate.close();
    }
  } stopMatrixOnReturn{matrixStop, *matrixGate};
  if (std::string syncToken = matrixSyncToken(o); !syncToken.empty()) {
    startMatrixSync(o, syncToken, dispatcher, *matrixPolicy, matrixGate, matrixStop.get_token());
    logf("dispatcher: matrix sync started homeserver={}", o.matrixHomeserver);
    logf("dispatcher: !claude messages accepted from {}", (*matrixPolicy)->describe());
  }

  logf("dispatcher: listening on :{}", o.port);
  if (auto err = notifyReady(fmt::format("listening on :{}, registered with {}", o.port, o.relay))) {
    logf("dispatcher: {}", err.message());
  }
  if (closing) server.close();  // a signal that came before serving began
  if (seams.onServing) seams.onServing(*dispatcher, server.port());
  server.serve();
  return {};
}

}  // namespace tovan::dispatcher
