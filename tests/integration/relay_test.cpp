// The real `tovan relay run` on loopback: Forgejo's sample deliveries in,
// wakeup events out at the registered listeners; signatures, redelivery,
// the registration lifecycle and the fan-out with failing listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/file.h"
#include "core/hmac.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/time.h"
#include "core/url_escape.h"
#include "identity/fleet_secret.h"
#include "identity/hop_signature.h"
#include "identity/relay.h"
#include "identity/relay_renewal.h"
#include "identity/wakeup_event.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/webhook_samples.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;

// The relay gets this value through its environment, registerURL signs with it by default, and the
// tests recompute the relay's outgoing signatures from it, so all three must stay the same value.
constexpr const char* kFleetSecret = "fleet-secret-for-tests";

// A listener that records what the relay POSTs to it.
struct Listener {
  // The route is set before the server starts, so a POST cannot arrive ahead of its answer.
  Listener() {
    server.on("POST", "/wakeup", StandInServer::reply(200, "{}"));
    server.start();
  }
  std::string url() const { return server.baseURL() + "/wakeup"; }
  // Takes what has been recorded so far. The relay answers Forgejo without waiting for its
  // listeners, so a test calls waitForRequests or pauses before it trusts a count from here.
  std::vector<RecordedRequest> got() const { return server.requestsTo("/wakeup"); }
  StandInServer server;
};

// Runs one relay process per test, with its HOME and state file in a temporary directory.
// startRelay must come first: it picks the port that base(), and through it registerURL and
// deliver, build their URLs from.
class RelayTest : public ::testing::Test {
 protected:
  // HOME points at the temporary directory, so a fleet secret kept under the developer's own
  // ~/.config/tovan cannot slip into a test. The 3s delivery time-out lets a hanging listener be
  // cut well within the tests' 15s waits.
  RunOptions options() const {
    RunOptions o;
    o.env = {{"HOME", home.str()},
             {"TOVAN_WEBHOOK_SECRET", kSampleSecret},
             {"TOVAN_FLEET_SECRET", kFleetSecret},
             {"TOVAN_TEST_RELAY_DELIVERY_TIMEOUT", "3s"}};
    return o;
  }

  // Starts the relay on a new port but with the same state file, so a second call in one test acts
  // as a restart that finds what the first run saved. It returns only after the listening line and
  // a healthy answer have been waited for.
  std::unique_ptr<BackgroundProcess> startRelay(std::vector<std::string> extra = {}, RunOptions o = {}) {
    // An empty environment stands for the defaults. A test that wants other settings takes
    // options(), changes that copy and passes it in whole.
    if (o.env.empty()) o = options();
    port = unusedPort();
    std::vector<std::string> args = {"relay", "run", "--port", std::to_string(port), "--state-file", stateFile};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = startTovan(args, o);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's ASSERT
    // macros.
    EXPECT_TRUE(relay->waitForOutput("relay: listening on :", 20s)) << relay->err();
    EXPECT_TRUE(waitUntilHealthy(client, port, 10s));
    return relay;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The returned Error is true on failure, so ASSERT_FALSE around a call means it went through.
  // Issue 0 with an empty branch watches the whole repository, and an empty secret sends the
  // request unsigned.
  Error registerURL(const std::string& method, const std::string& url, int64_t issue = 0,
                    const std::string& branch = "", std::string_view secret = kFleetSecret) {
    // The repository is fixed because the sample deliveries are for alice/widgets; under another
    // name a listener would get none of them.
    return relayCall(method, base() + "/register", "alice/widgets", issue, branch, url, 10s, secret);
  }

  // Sends a sample as Forgejo does, with its headers changed by `edit`.
  HttpResponse deliver(const std::string& sample,
                       const std::function<void(std::vector<HttpHeader>&)>& edit = {}) {
    HttpRequest request{"POST", base() + "/hooks/forgejo", webhookSampleHeaders(sample), webhookSample(sample)};
    // The edit sees the complete sample headers, signatures included, and the body is not signed
    // again afterwards. A test that changes the body has to build and sign its own request.
    if (edit) edit(request.headers);
    // Forgejo gives up after 5 seconds: the answer must come before.
    HttpClient forgejo(5s);
    auto response = forgejo.send(request);
    EXPECT_TRUE(response) << response.error().message();
    // A failed send has already been recorded as a failure above; the default response lets the
    // caller go on without dereferencing an empty result.
    return response ? *response : HttpResponse{};
  }

  // Returns the relay's own listing, not the state file. If the call or the parse fails, the
  // caller gets a null document instead of a crash.
  Json registrations() {
    auto r = callLoopback(client, port, "GET", "/registrations");
    EXPECT_TRUE(r && r->status == 200);
    auto doc = parseJson(r ? r->body : "null");
    return doc ? *doc : Json();
  }

  TempDir home;
  // Its initialiser uses `home`, and members are initialised in the order they are declared, so it
  // must stay below `home`.
  std::string stateFile = home.file("registrations.json");
  // Stays 0 until startRelay sets it, and changes with each further start.
  int port = 0;
  HttpClient client{10s};
};

// Names are compared exactly, case included, so they must be spelled as in the sample headers.
void dropHeaders(std::vector<HttpHeader>& headers, const std::vector<std::string>& names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::find(names.begin(), names.end(), h.name) != names.end();
  });
}

// Changes headers that are already there and adds none: a name the sample lacks leaves the request
// as it was.
void setHeader(std::vector<HttpHeader>& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (h.name == name) h.value = value;
  }
}

// Every signature header dropped except `keep`.
std::function<void(std::vector<HttpHeader>&)> onlySignature(const std::string& keep) {
  // `keep` is captured by value because the returned function runs after this call has ended and
  // its argument may be gone.
  return [keep](std::vector<HttpHeader>& headers) {
    std::vector<std::string> all = {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Gogs-Signature",
                                    "X-Hub-Signature", "X-Hub-Signature-256"};
    // A name that is not in the list, such as "none", erases nothing here, so all five signature
    // headers are then dropped.
    std::erase(all, keep);
    dropHeaders(headers, all);
  };
}

TEST_F(RelayTest, EachSampleReachesTheListenersThatWatchItAsItsWakeupEvent) {
  auto relay = startRelay();
  // issue13 and branchMain each watch two of the samples, and otherBranch watches a branch that
  // none of them names, so it must stay empty to the end.
  Listener wildcard, issue12, issue13, issue14, branchMain, otherBranch;
  ASSERT_FALSE(registerURL("POST", wildcard.url()));
  ASSERT_FALSE(registerURL("POST", issue12.url(), 12));
  ASSERT_FALSE(registerURL("POST", issue13.url(), 13));
  ASSERT_FALSE(registerURL("POST", issue14.url(), 14));
  ASSERT_FALSE(registerURL("POST", branchMain.url(), 0, "main"));
  ASSERT_FALSE(registerURL("POST", otherBranch.url(), 0, "dev"));

  struct Case {
    std::string sample;
    Listener* watcher;  // beside the wildcard
    std::string event;
  };
  const std::vector<Case> cases = {
      {"issue_comment_created_issue.json", &issue12,
       R"({"event":"issue_comment","repo":"alice/widgets","issue":12,"title":"Crash when the config file is empty",)"
       R"("user":"bob","comment":"I can reproduce this on 1.4.2 \u0026 main.\r\n\r\nThe panic comes from `parse()` when `len(data) == 0`.","comment_id":145})"},
      {"issue_comment_created_pull.json", &issue13,
       R"({"event":"issue_comment","repo":"alice/widgets","issue":13,"title":"Handle empty config files",)"
       R"("user":"alice","comment":"Looks good. Could you also add a test for `len(data) \u003e 0 \u0026\u0026 data[0] == '#'`?","comment_id":151})"},
      {"pull_request_closed.json", &issue14,
       R"({"event":"pull_request_closed","repo":"alice/widgets","issue":14,"status":"closed"})"},
      {"pull_request_merged.json", &issue13,
       R"({"event":"pull_request_closed","repo":"alice/widgets","issue":13,"status":"merged"})"},
      {"action_run_failure.json", &branchMain,
       R"({"event":"action_run","repo":"alice/widgets","branch":"main","status":"failure","workflow":"ci.yml"})"},
      {"action_run_success.json", &branchMain,
       R"({"event":"action_run","repo":"alice/widgets","branch":"main","status":"success","workflow":"ci.yml"})"},
  };
  // Counts what the wildcard should have received: one event per sample, six after the loop.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // A watcher may have events from an earlier sample. issue13 starts at 0 for the pull request
    // comment and at 1 for the merge, so its total is checked against this count and not against
    // 1.
    const size_t before = c.watcher->got().size();
    auto answer = deliver(c.sample);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto atWildcard = wildcard.server.waitForRequests(++seen);
    // ASSERT, since back() on an empty vector would be undefined behaviour.
    ASSERT_EQ(atWildcard.size(), seen);
    EXPECT_EQ(atWildcard.back().body, c.event);
    EXPECT_EQ(atWildcard.back().header("Content-Type"), "application/json");
    // The watcher is waited for separately: an event that has reached the wildcard need not have
    // reached the other listener yet.
    auto atWatcher = c.watcher->server.waitForRequests(before + 1);
    ASSERT_EQ(atWatcher.size(), before + 1);
    EXPECT_EQ(atWatcher.back().body, c.event);
    // Signed with the fleet secret over "<timestamp>.<delivery id>.<body>";
    // a comment's delivery id is its own, the same by whichever road it came.
    const std::string timestamp = atWatcher.back().header("X-Tovan-Timestamp");
    // The id and the timestamp are read from the request because the test cannot foresee them all;
    // the signature below is then recomputed from the values received.
    const std::string delivery = atWatcher.back().header("X-Tovan-Delivery");
    EXPECT_TRUE(isValidDeliveryId(delivery)) << delivery;
    if (c.sample.find("comment") != std::string::npos) {
      // The first sample has comment_id 145, so its delivery id must be "comment-145"; the second
      // gives "comment-151".
      EXPECT_EQ(delivery, "comment-" + std::to_string(WakeupEvent::parse(c.event)->commentId));
    }
    EXPECT_EQ(atWildcard.back().header("X-Tovan-Delivery"), delivery);
    EXPECT_EQ(atWatcher.back().header("X-Tovan-Signature"),
              "sha256=" + hmacSha256Hex(kFleetSecret, timestamp + "." + delivery + "." + c.event));
  }
  EXPECT_TRUE(otherBranch.got().empty());
  EXPECT_EQ(issue12.got().size(), 1u);
  EXPECT_EQ(issue14.got().size(), 1u);
  EXPECT_EQ(issue13.got().size(), 2u);

  // The test button's push: answered with a line, nothing relayed.
  auto ping = deliver("ping.json");
  EXPECT_EQ(ping.status, 200);
  EXPECT_NE(ping.body.find("the webhook works"), std::string::npos) << ping.body;
  // An edited comment (re-signed, a new delivery): answered, nothing relayed.
  HttpRequest edited{"POST", base() + "/hooks/forgejo", {}, webhookSample("issue_comment_created_issue.json")};
  // The 9 is the length of "created" with its two quotes. The change makes the sample's signature
  // wrong, which is why a new one is computed from the edited body below.
  edited.body.replace(edited.body.find("\"created\""), 9, "\"edited\"");
  edited.headers = {{"X-Forgejo-Event", "issue_comment"},
                    {"X-Forgejo-Delivery", "11111111-2222-4333-8444-555555555555"},
                    {"X-Forgejo-Signature", hmacSha256Hex(kSampleSecret, edited.body)}};
  // Sent directly, because deliver() would post the sample's unedited body.
  auto r = client.send(edited);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A sentinel delivered afterwards arrives alone.
  deliver("pull_request_closed.json", [](std::vector<HttpHeader>& h) {
    // This sample went through the loop under its own id, so without a new one the relay would
    // take it for a redelivery and the sentinel would never arrive.
    setHeader(h, "X-Forgejo-Delivery", "sentinel-1");
  });
  // Six samples and the sentinel make seven. A relayed ping or edit would either push the count
  // past that or stand in the sentinel's place as the last request.
  auto all = wildcard.server.waitForRequests(seen + 1);
  ASSERT_EQ(all.size(), seen + 1);
  EXPECT_NE(all.back().body.find("pull_request_closed"), std::string::npos);
  EXPECT_TRUE(relay->waitForOutput("a comment edited, not a new comment; nothing relayed"));
}

TEST_F(RelayTest, SignaturesRightWrongMissingAndFromEachHeader) {
  auto relay = startRelay();
  Listener wildcard;
  ASSERT_FALSE(registerURL("POST", wildcard.url()));
  // Not a comment: a comment is relayed once whatever its delivery id.
  const std::string sample = "pull_request_closed.json";
  // The last number handed out. The eight cases take 1 to 8, the form delivery 9 and the final
  // good one 10.
  int id = 0;
  // Wraps an edit so that the delivery also gets an id of its own. All the cases send the same
  // sample, and with one shared id every good one after the first would be dropped as seen before.
  auto fresh = [&id](std::function<void(std::vector<HttpHeader>&)> edit) {
    // `n` is fixed when fresh() is called, not when the headers are edited. After the call `id` is
    // therefore the number this delivery carries, which the check of the refusal's log line relies
    // on.
    return [edit, n = ++id](std::vector<HttpHeader>& h) {
      setHeader(h, "X-Forgejo-Delivery", "delivery-" + std::to_string(n));
      if (edit) edit(h);
    };
  };
  struct Case {
    std::string what;
    std::function<void(std::vector<HttpHeader>&)> edit;
    int status;
  };
  const std::vector<Case> cases = {
      {"all headers", nullptr, 200},
      {"X-Forgejo-Signature only", onlySignature("X-Forgejo-Signature"), 200},
      {"X-Gitea-Signature only", onlySignature("X-Gitea-Signature"), 200},
      {"X-Hub-Signature-256 only", onlySignature("X-Hub-Signature-256"), 200},
      {"no signature", onlySignature("none"), 401},
      {"the SHA-1 signature only", onlySignature("X-Hub-Signature"), 401},
      {"a wrong signature",
       [](std::vector<HttpHeader>& h) {
         // Only this header is spoiled; the others still hold right signatures. The expected 401
         // means a wrong X-Forgejo-Signature is not made good by a valid header beside it.
         setHeader(h, "X-Forgejo-Signature", hmacSha256Hex("wrong-secret", webhookSample("pull_request_closed.json")));
       },
       401},
      {"Forgejo without a secret (empty headers)",
       [](std::vector<HttpHeader>& h) {
         // The headers are present but hold no digest, only nothing or a bare prefix. That has to
         // be refused like a missing signature.
         for (auto name : {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Gogs-Signature"}) setHeader(h, name, "");
         setHeader(h, "X-Hub-Signature-256", "sha256=");
         setHeader(h, "X-Hub-Signature", "sha1=");
       },
       401},
  };
  size_t relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = deliver(sample, fresh(c.edit));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      ++relayed;
      // Waiting inside the loop ties each relayed event to its own case; the total reaches 4 after
      // the four accepted ones.
      EXPECT_EQ(wildcard.server.waitForRequests(relayed).size(), relayed);
    } else {
      // The closing quote after the number keeps one id from matching as the start of a longer
      // one, as "delivery-1" would in "delivery-10".
      EXPECT_TRUE(relay->waitForOutput("relay: refusing delivery \"delivery-" + std::to_string(id) +
                                       "\" from 127.0.0.1: missing or wrong signature"))
          << relay->err();
    }
  }
  // A webhook set to send form data signs the JSON it wraps, so the body as
  // sent never matches: the answer names the setting to change.
  {
    // The headers still carry the signatures over the plain JSON, while the body is that JSON
    // escaped behind "payload=".
    HttpRequest form{"POST", base() + "/hooks/forgejo", webhookSampleHeaders(sample),
                     "payload=" + escapeQueryComponent(webhookSample(sample))};
    // The edit is applied by hand here, since deliver() would send the sample's own body.
    fresh(nullptr)(form.headers);
    setHeader(form.headers, "Content-Type", "application/x-www-form-urlencoded");
    auto answer = HttpClient(5s).send(form);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "missing or wrong signature: the webhook sends application/x-www-form-urlencoded; set "
                            "its content type to application/json\n");
  }
  // The refused ones were never relayed: a last good one is the next to arrive.
  deliver(sample, fresh(nullptr));
  EXPECT_EQ(wildcard.server.waitForRequests(relayed + 1).size(), relayed + 1);
  std::this_thread::sleep_for(200ms);  // room for a stray POST to show itself
  // waitForRequests is asked for five and need not notice a sixth, so the count is read once more
  // after the pause.
  EXPECT_EQ(wildcard.got().size(), relayed + 1);
}

TEST_F(RelayTest, ARedeliveryOfTheSameIdIsAnsweredButNotRelayedAgain) {
  auto relay = startRelay();
  Listener wildcard;
  ASSERT_FALSE(registerURL("POST", wildcard.url()));
  EXPECT_EQ(deliver("action_run_success.json").status, 200);
  // The same sample brings the same X-Forgejo-Delivery, which makes this a redelivery. It still
  // gets 200, as the sender has nothing to put right.
  EXPECT_EQ(deliver("action_run_success.json").status, 200);
  EXPECT_TRUE(relay->waitForOutput("seen before; not relayed again"));
  // A "Replay" from Forgejo's UI has a new id: relayed.
  EXPECT_EQ(deliver("action_run_success.json",
                    [](std::vector<HttpHeader>& h) { setHeader(h, "X-Forgejo-Delivery", "replayed"); })
                .status,
            200);
  // Three deliveries, two of them relayed: the first and the replay.
  EXPECT_EQ(wildcard.server.waitForRequests(2).size(), 2u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wildcard.got().size(), 2u);
}

TEST_F(RelayTest, RegistrationLifecycleRenewalDeletionRestart) {
  auto relay = startRelay();
  // No webhook is delivered in this test, so nothing has to listen at this address.
  const std::string url = "http://127.0.0.1:9/wakeup";
  // The answer says whether the relay had the registration, so that its
  // caller can tell a routine renewal from one the relay had lost.
  auto answered = [&](int64_t issue, const std::string& branch) {
    // base() is read at each call, so the same lambda reaches the restarted relay on its new port.
    auto r = relayRegister(base() + "/register", "alice/widgets", issue, branch, url, 10s, kFleetSecret);
    EXPECT_TRUE(r) << r.error().message();
    // A failed call gives Unknown, which matches neither Added nor Renewed, so the comparison at
    // the caller fails too.
    return r ? *r : RelayRegistration::Unknown;
  };
  EXPECT_EQ(answered(12, ""), RelayRegistration::Added);
  EXPECT_EQ(answered(12, ""), RelayRegistration::Renewed);
  // The URL is the same as before but the branch differs, and that makes it a registration of its
  // own, not a renewal.
  EXPECT_EQ(answered(0, "main"), RelayRegistration::Added);
  Json listed = registrations();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["issue"], 12);
  EXPECT_EQ(listed[1]["branch"], "main");
  // Expiry is stated: a few missed renewals after the last one.
  auto renewed = Time::parseRFC3339(listed[0]["renewed_at"].get<std::string>());
  auto expires = Time::parseRFC3339(listed[0]["expires_at"].get<std::string>());
  ASSERT_TRUE(renewed && expires);
  // Both times come from the same entry, so the difference must be exact and does not depend on
  // when the test reads it.
  EXPECT_EQ(expires->unixSeconds() - renewed->unixSeconds(), std::chrono::seconds(kRelayRegistrationLifetime).count());
  EXPECT_EQ(listed[0]["outbox_depth"], 0);

  // Deregistration: the same body with DELETE; a second one is 404.
  ASSERT_FALSE(registerURL("DELETE", url, 0, "main"));
  Error again = registerURL("DELETE", url, 0, "main");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "relay returned HTTP 404: not registered\n");

  // A restart restores what was registered from the file, kept 0600.
  relay->stop();
  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  relay = startRelay();
  EXPECT_TRUE(relay->waitForOutput("restored 1 registrations"));
  listed = registrations();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["issue"], 12);
  EXPECT_EQ(answered(12, ""), RelayRegistration::Renewed);   // kept across the restart
  EXPECT_EQ(answered(0, "main"), RelayRegistration::Added);  // deleted before it
}

// --log-level debug shows each delivery the outbox made, by its delivery id;
// at info nothing is said of a delivery that went through at once.
TEST_F(RelayTest, DebugLevelShowsEachOutboxDelivery) {
  for (const char* level : {"debug", "info"}) {
    SCOPED_TRACE(level);
    // Both rounds use the same state file path, so the loop deletes that file and its .outbox
    // neighbour at the end. A registration left over would point the second relay at the first
    // round's listener.
    auto relay = startRelay({"--log-level", level});
    Listener listener;
    ASSERT_FALSE(registerURL("POST", listener.url()));
    EXPECT_EQ(deliver("issue_comment_created_issue.json").status, 200);
    // At info the test looks for a line that must be absent, which only means something once a
    // delivery has really been made.
    listener.server.waitForRequests(1);
    const bool debug = std::string(level) == "debug";
    // The listener can have the POST before the relay has logged it, so at debug the line is
    // waited for before the relay is stopped.
    if (debug) {
      EXPECT_TRUE(relay->waitForOutput("debug relay: delivered delivery=comment-", 10s)) << relay->err();
    }
    auto result = relay->stop();
    // One check for both rounds: the line must be there at debug and missing at info.
    EXPECT_EQ(result.err.find("relay: delivered delivery=") != std::string::npos, debug) << result.err;
    // The text of the comment must stay out of the log at either level.
    EXPECT_EQ(result.err.find("I can reproduce this"), std::string::npos) << result.err;
    ::unlink(stateFile.c_str());
    ::unlink((stateFile + ".outbox").c_str());
  }
}

TEST_F(RelayTest, RegistrationsExpireWhenNotRenewed) {
  RunOptions o = options();
  // The sweep runs every 100ms against a lifetime of 3s, so the registration should go soon after
  // the third second, and the 15s wait leaves room for a slow machine.
  o.env["TOVAN_TEST_RELAY_REGISTRATION_LIFETIME"] = "3s";
  o.env["TOVAN_TEST_RELAY_EXPIRY_SWEEP"] = "100ms";
  auto relay = startRelay({}, o);
  ASSERT_FALSE(registerURL("POST", "http://127.0.0.1:9/wakeup", 5));
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_TRUE(relay->waitForOutput("relay: 1 registrations expired", 15s)) << relay->err();
  EXPECT_EQ(registrations().size(), 0u);
  // The entry must leave the file as well as memory, or a restart could read it back.
  auto saved = readFile(stateFile);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("127.0.0.1:9"), std::string::npos) << *saved;
}

TEST_F(RelayTest, APlantedRegistrationsFileIsRefused) {
  // Someone else could have written it: a listener URL of their choice.
  const std::string planted =
      R"({"registrations":[{"repo":"alice/widgets","url":"http://127.0.0.1:9/evil","renewed_at":")" +
      Time::now().rfc3339() + R"("}]})";
  // Mode 0666, writable by others, is what sets this file apart from the 0600 one the relay keeps
  // itself. Its renewed_at is the present time, so expiry cannot be the reason the entry is
  // missing.
  ASSERT_FALSE(writeFileAtomic(stateFile, planted, 0666, Durability::Buffered, nullptr, ModeRule::Exact));
  auto relay = startRelay();
  EXPECT_TRUE(relay->waitForOutput("refusing the registrations file"));
  EXPECT_EQ(registrations().size(), 0u);
  // Refusing the file does not stop the relay from taking registrations; it only must not save
  // them over the file it refused.
  ASSERT_FALSE(registerURL("POST", "http://127.0.0.1:9/wakeup", 5));
  EXPECT_EQ(*readFile(stateFile), planted);  // never replaced
}

TEST_F(RelayTest, RegistrationNeedsTheFleetSignature) {
  auto relay = startRelay();
  const std::string url = "http://127.0.0.1:9/wakeup";
  Error unsigned_ = registerURL("POST", url, 1, "", "");
  ASSERT_TRUE(unsigned_);
  // The relay's answer, and what this host (without a secret) lacks.
  EXPECT_EQ(unsigned_.message(), "relay returned HTTP 401: registration must be signed with the fleet secret (this "
                                 "host has no fleet secret: " +
                                     whereTheFleetSecretGoes() + ", the same as the relay's)\n");
  Error wrong = registerURL("POST", url, 1, "", "another-secret");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.message(), "relay returned HTTP 401: bad signature: the sender's fleet secret differs from this "
                             "server's; every tovan host needs the same one (TOVAN_FLEET_SECRET or "
                             "~/.config/tovan/fleet-secret)\n");
  // A signature made six minutes ago is refused however right it is.
  HttpRequest stale{"POST", base() + "/register", {{"Content-Type", "application/json"}},
                    AgentRegistration{"alice/widgets", 1, "", url}.toJson()};
  // 360 seconds is past the five-minute limit of 300. The secret is the right one, so the age
  // alone is left as a reason to refuse.
  signHop(stale, kFleetSecret, Time::now().unixSeconds() - 360);
  auto r = client.send(stale);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(relay->waitForOutput("signature older than five minutes"));
  // None of the three refused requests may have left an entry behind.
  EXPECT_EQ(registrations().size(), 0u);
  // A bad body gets a clear 400 the clients print.
  Error bad = relayCall("POST", base() + "/register", "widgets", 0, "", url, 10s, kFleetSecret);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "relay returned HTTP 400: invalid registration: repo must be owner/name\n");
}

TEST_F(RelayTest, ForgejoIsAnsweredAtOnceWhileOneListenerHangsAndOneIsDown) {
  RunOptions o = options();
  // Retries start after 100ms and wait at most 400ms, so several fit into the waits below.
  o.env["TOVAN_TEST_RELAY_RETRY_FIRST"] = "100ms";
  o.env["TOVAN_TEST_RELAY_RETRY_MAX"] = "400ms";
  auto relay = startRelay({}, o);
  std::vector<std::unique_ptr<Listener>> good;
  for (int i = 0; i < 6; ++i) {
    good.push_back(std::make_unique<Listener>());
    ASSERT_FALSE(registerURL("POST", good.back()->url()));
  }
  StandInServer hanging;
  // The handler takes the request and holds back its answer until release(), unlike the closed
  // port below, where the connection itself fails.
  hanging.on("POST", "/wakeup", hanging.hang());
  hanging.start();
  ASSERT_FALSE(registerURL("POST", hanging.baseURL() + "/wakeup"));
  // The port is free and nothing is started on it, so every try fails.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/wakeup";
  ASSERT_FALSE(registerURL("POST", refusing));

  // Forgejo's 5-second client gets its answer while the hang still holds.
  auto answer = deliver("issue_comment_created_issue.json");
  EXPECT_EQ(answer.status, 200);
  // Six good listeners, the hanging one and the one that is down: the count covers whom the event
  // is queued for, not who has received it.
  EXPECT_EQ(answer.body, "accepted for 8 listeners\n");
  for (auto& l : good) EXPECT_EQ(l->server.waitForRequests(1).size(), 1u);
  EXPECT_EQ(hanging.waitForRequests(1).size(), 1u);
  // The one that is down is tried again and again, logged with its URL.
  EXPECT_TRUE(relay->waitForOutput("to " + refusing + " failed (try 2)", 15s)) << relay->err();
  // The hanging one is cut by the delivery time-out, logged, and tried again
  // under the same delivery id.
  EXPECT_TRUE(relay->waitForOutput("to " + hanging.baseURL() + "/wakeup failed (try 1)", 15s)) << relay->err();
  // The second try can come only after the first has used up its 3s time-out and the retry pause
  // has passed.
  auto tries = hanging.waitForRequests(2, 15s);
  ASSERT_EQ(tries.size(), 2u);
  // An unchanged id across tries lets a listener recognise an event it may already have handled.
  EXPECT_EQ(tries[0].header("X-Tovan-Delivery"), "comment-145");
  EXPECT_EQ(tries[1].header("X-Tovan-Delivery"), "comment-145");
  // Released only now, so that both tries ran against a listener that gave no answer.
  hanging.release();
  // The listing shows what waits.
  for (const auto& entry : registrations()) {
    if (entry["url"] == refusing) {
      // One event was delivered in this test and this listener never took it, so exactly one is
      // waiting.
      EXPECT_EQ(entry["outbox_depth"], 1) << entry.dump();
      EXPECT_TRUE(entry.contains("oldest_undelivered")) << entry.dump();
    }
  }
}

TEST_F(RelayTest, HealthzAnswersAndAWrongMethodIs405) {
  auto relay = startRelay();
  auto health = callLoopback(client, port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto wrongMethod = callLoopback(client, port, "GET", "/hooks/forgejo");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
}

TEST_F(RelayTest, StartRequiresTheSecrets) {
  RunOptions noHook = options();
  noHook.env["TOVAN_WEBHOOK_SECRET"] = std::nullopt;
  // Run to its end with runTovan, since startRelay would wait for a listening line that must not
  // come.
  auto r = runTovan({"relay", "run", "--port", std::to_string(unusedPort())}, noHook);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no webhook secret"), std::string::npos) << r.err;

  // Built from options() afresh, so the webhook secret is back and the fleet secret is the only
  // thing lacking.
  RunOptions noFleet = options();
  noFleet.env["TOVAN_FLEET_SECRET"] = std::nullopt;
  r = runTovan({"relay", "run", "--port", std::to_string(unusedPort())}, noFleet);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no fleet secret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--open-registration"), std::string::npos) << r.err;

  // With --open-registration it starts, says what that means, and takes unsigned registrations.
  auto relay = startRelay({"--open-registration"}, noFleet);
  EXPECT_TRUE(relay->waitForOutput("anyone who can reach port"));
  // The same unsigned call gets a 401 when the relay has a fleet secret and runs without this
  // flag.
  EXPECT_FALSE(registerURL("POST", "http://127.0.0.1:9/wakeup", 3, "", ""));
  EXPECT_EQ(registrations().size(), 1u);
  // The secrets never reach the log.
  relay->stop();
  // Searched after the stop, when the relay can write nothing more.
  EXPECT_EQ(relay->err().find(kSampleSecret), std::string::npos);
}

// The server's bounds reach the real service (here shortened by their test seams).
TEST_F(RelayTest, ASlowClientIsCutWhileHealthzAnswers) {
  RunOptions o = options();
  o.env["TOVAN_TEST_HTTP_HEADER_DEADLINE"] = "300ms";
  auto relay = startRelay({}, o);
  // A bare socket, because an HTTP client would send a whole request and this test needs one that
  // never finishes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // One byte opens a request whose headers never end. MSG_NOSIGNAL makes a connection that is
  // already closed return an error here instead of raising SIGPIPE, which would end the test
  // program.
  ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
  // Asked while the unfinished connection is still open on this side, so one slow client must not
  // keep others from being served.
  auto health = callLoopback(client, port, "GET", "/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  timeval safety{5, 0};  // far past the shortened deadline, short of the usual 10 s
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof(safety));
  char byte;
  // recv returns 0 when the peer has closed the connection in order. If the relay kept it open,
  // the receive time-out would end the call with -1, so the test fails instead of hanging.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection was not cut";
  ::close(fd);
}

}  // namespace
}  // namespace tovan::testing
