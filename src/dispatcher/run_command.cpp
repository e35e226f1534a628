// The start-up, serving and shutdown of `dispatcher run`.
#include "dispatcher/run_command.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/file.h"
#include "core/http_server.h"
#include "core/http_url.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/quote.h"
#include "core/settings.h"
#include "core/shutdown_signal.h"
#include "core/tunable.h"
#include "dispatcher/authorization.h"
#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event_confirmation.h"
#include "dispatcher/matrix_callback.h"
#include "dispatcher/slot_flags.h"
#include "dispatcher/trim_space.h"
#include "identity/credentials.h"
#include "identity/relay.h"
#include "identity/repository_name.h"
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

std::string matrixBotToken(const RunOptions& o) {
  if (!o.matrixBotToken.empty()) return o.matrixBotToken;
  if (std::string env = getEnv("MATRIX_BOT_TOKEN"); !env.empty()) return env;
  auto file = readFile(getEnv("HOME") + "/.config/tovan/matrix-bot-token");
  return file ? std::string(trimSpace(*file)) : std::string();
}

// The logins of the program's own tokens, asked of Forgejo at once. A
// failed look-up is logged (never the token) and leaves that login unknown.
std::set<std::string> learnOwnLogins(const std::string& forgejoURL, const std::string& token,
                                     const std::vector<SlotConfig>& slots, const HttpClient& client) {
  struct Lookup {
    std::string owner;
    std::future<Result<std::string>> login;
  };
  std::vector<Lookup> lookups;
  auto ask = [&](std::string owner, const std::string& t) {
    lookups.push_back(Lookup{std::move(owner), std::async(std::launch::async, [&forgejoURL, t, &client] {
                                return lookupForgejoLogin(forgejoURL, t, client);
                              })});
  };
  ask("the dispatcher", token);
  for (const auto& slot : slots) {
    if (!slot.token.empty()) ask("slot " + slot.name, slot.token);
  }
  std::set<std::string> logins;
  for (auto& lookup : lookups) {
    auto login = lookup.login.get();
    if (login) {
      logins.insert(*login);
    } else {
      logf("dispatcher: looking up the Forgejo login of {} failed: {}", lookup.owner,
           login.error().message());
    }
  }
  return logins;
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
  if (!policy.ownLogins.empty()) {
    logf("dispatcher: comments by own accounts never command: {}", fmt::join(policy.ownLogins, ", "));
  }
}

// The embedded sync loop's token: the flag, MATRIX_SYNC_TOKEN, then the
// "tovan-dispatcher" entry of the credentials file (any failure to read it
// just leaves the token empty).
std::string matrixSyncToken(const RunOptions& o) {
  if (!o.matrixSyncToken.empty()) return o.matrixSyncToken;
  if (std::string env = getEnv("MATRIX_SYNC_TOKEN"); !env.empty()) return env;
  auto all = loadAllCredentials();
  if (!all) return "";
  auto entry = all->find(kDispatcherCredentialsKey);
  if (entry == all->end() || entry->second.matrixToken.empty()) return "";
  logf("dispatcher: matrix sync token auto-discovered from credentials.json (tovan-dispatcher)");
  return entry->second.matrixToken;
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
  auto onMessage = matrixCallback(std::move(dispatcher), policy);
  config.onMessage = [gate, onMessage](const std::string& room, const std::string& sender, const std::string& body) {
    std::lock_guard<std::mutex> lock(gate->mu);
    if (!gate->closed) onMessage(room, sender, body);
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
    if (auto why = checkHttpURL(o.url)) return Error::make("invalid --url " + quote(o.url) + ": the URL " + why.message());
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
  seams.relayRefresh = tunableDuration("relay_refresh", 12h);
  seams.relayStartTimeout = tunableDuration("relay_timeout", 30s);
  seams.relayStopTimeout = tunableDuration("relay_stop_timeout", 10s);
  seams.queueRetry = tunableDuration("queue_retry", kQueueRetryPeriod);
  return seams;
}

Error runDispatcher(const RunOptions& o, const RunSeams& seams) {
  // What the relay is told must be what is served: a port the server cannot
  // take as given would advertise one and listen on another.
  if (o.port < 1 || o.port > 65535) {
    return Error::make(fmt::format("invalid --port {}: must be between 1 and 65535", o.port));
  }
  if (auto err = checkRepository(o.repo)) return err;
  auto slots = parseSlotFlags(o.slots);
  if (!slots) return slots.error();
  if (slots->empty()) return Error::make("at least one --slot is required");
  if (auto err = applySlotTokens(*slots, o.slotTokens)) return err;
  auto matrixPolicy = MatrixSenderPolicy::make(o.allowMatrixSenders);
  if (!matrixPolicy) return matrixPolicy.error();
  auto advertised = advertisedURL(o);
  if (!advertised) return advertised.error();
  const std::string selfURL = *advertised;
  const std::string wakeupURL = selfURL + "/wakeup";

  std::string token = o.forgejoToken;
  if (token.empty()) {
    auto resolved = resolveToken(stripPrefix(stripPrefix(o.forgejoURL, "https://"), "http://"));
    if (!resolved) {
      return Error::wrapAs("no Forgejo token: " + resolved.error().message() +
                               " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                           resolved.error());
    }
    token = *resolved;
  }

  auto commentClient = std::make_shared<HttpClient>(kCommentTimeout);
  auto commenter = std::make_shared<HTTPCommenter>(o.forgejoURL, token, commentClient);

  CommanderPolicy policy;
  policy.ownLogins = learnOwnLogins(o.forgejoURL, token, *slots, *commentClient);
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
  config.matrixBotToken = matrixBotToken(o);
  config.slots = *slots;
  config.commenter = commenter;
  config.stateFile = o.stateFile;
  config.authorizer =
      std::make_shared<ForgejoPermissionAuthorizer>(o.forgejoURL, token, commentClient, std::move(policy));
  config.confirmer = std::make_shared<ForgejoEventConfirmer>(o.forgejoURL, token, commentClient);
  std::shared_ptr<Dispatcher> dispatcher = NewDispatcher(std::move(config));

  if (auto err = dispatcher->load()) return err;
  dispatcher->startDrain();  // work queued before a restart can start at once

  // The port is taken before the relay learns the URL: an event the relay
  // delivers at once is then accepted (it waits for serve() below) instead of
  // refused, and a port in use leaves no registration behind that would send
  // every event of the repository to whoever holds it.
  HttpServer server;
  for (auto& route : dispatcher->Router()) server.handle(route.path, std::move(route.handler));
  if (auto err = server.listen("0.0.0.0", o.port)) return err;

  const std::string registerURL = o.relay + "/register";
  if (auto err = relayCall("POST", registerURL, o.repo, 0, "", wakeupURL, seams.relayStartTimeout)) {
    return Error::wrap("registering with relay", err);
  }
  logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", o.relay, o.repo, wakeupURL);

  PeriodicTask refresh(seams.relayRefresh, [&] {
    if (auto err = relayCall("POST", registerURL, o.repo, 0, "", wakeupURL, seams.relayStartTimeout)) {
      logf("dispatcher: relay re-register failed: {}", err.message());
    } else {
      logf("dispatcher: relay registration refreshed relay={} url={}", o.relay, wakeupURL);
    }
  });

  // A request queued while a free slot's listener was down would otherwise
  // wait for the next freeing, which may never come: while requests wait and
  // a slot is free, drain again every so often.
  PeriodicTask retryDrain(seams.queueRetry, [&] { dispatcher->drainWhileSlotsAreFree(); });

  ShutdownSignal ownSignal;
  ShutdownSignal& signal = seams.shutdown != nullptr ? *seams.shutdown : ownSignal;
  if (seams.shutdown == nullptr) {
    if (auto err = ownSignal.catchSignals()) return err;
  }
  std::atomic<bool> closing{false};
  ShutdownTask shutdownTask(signal, [&] {
    logf("dispatcher: shutting down...");
    dispatcher->beginShutdown();
    if (auto err = relayCall("DELETE", registerURL, o.repo, 0, "", wakeupURL, seams.relayStopTimeout)) {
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
  if (closing) server.close();  // a signal that came before serving began
  if (seams.onServing) seams.onServing(*dispatcher, server.port());
  server.serve();
  return {};
}

}  // namespace tovan::dispatcher
