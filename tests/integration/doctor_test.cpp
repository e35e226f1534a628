// `tovan doctor dispatcher|relay|slot` against a real relay, Forgejo over
// HTTPS and slot listeners on loopback: every check passes on a sound
// deployment, and each fault is one failed line that says what to do.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "support/loopback_call.h"
#include "support/matrix_homeserver.h"
#include "support/proving_listener.h"
#include "support/run_binary.h"
#include "support/sourcebot_stand_in.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The relay is started with this secret, environment() hands it to the doctor and the slot
// listener proves it, so the three agree by default. A test of a mismatch gives another string to
// just one of them.
constexpr const char* kFleetSecret = "fleet-secret-of-the-doctor-test";

// Sets text and mode together, so a second call on the same path also undoes a mode that an
// earlier case left behind.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the mode changes.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A Forgejo webhook as GET /repos/{owner}/{repo}/hooks lists it.
nlohmann::json hook(const std::string& url, std::vector<std::string> events, std::string contentType = "json") {
  // Only the URL, the events and the content type vary. The id is fixed, so two hooks in one list
  // share it and a test cannot tell them apart by it.
  return {{"id", 3},
          {"type", "forgejo"},
          {"branch_filter", ""},
          {"config", {{"content_type", contentType}, {"http_method", "post"}, {"url", url}}},
          {"events", events},
          {"authorization_header", ""},
          {"active", true},
          {"updated_at", "2026-01-02T03:04:05Z"},
          {"created_at", "2026-01-02T03:04:05Z"}};
}

// A sound webhook carries these five. The fault test leaves only issue_comment of them and expects
// the other four to be named in this order.
const std::vector<std::string> kAllEvents = {"issue_comment", "pull_request_comment", "pull_request",
                                             "action_run_success", "action_run_failure"};

class DoctorTest : public ::testing::Test {
 protected:
  // Leaves a sound deployment behind: secret files written, relay up, Forgejo answering with one
  // correct webhook. Tests then break one thing at a time. The checks here are EXPECT and not
  // ASSERT because googletest's fatal assertions return from the function, which a constructor
  // does not allow.
  DoctorTest() {
    writeFile(tokenFile, "dispatcher-token\n", 0600);
    // The same text as the relay's TOVAN_WEBHOOK_SECRET below; the relay test passes this file to
    // the doctor by flag instead.
    writeFile(home.file("webhook-secret"), "hook-secret\n", 0600);
    // Must be set before relayURL() is first used, since the webhook's target and the doctor's
    // --relay are both built from it.
    relayPort = unusedPort();
    RunOptions o;
    o.env = {{"HOME", home.str()}, {"TOVAN_WEBHOOK_SECRET", "hook-secret"}, {"TOVAN_FLEET_SECRET", kFleetSecret}};
    relay = startTovan({"relay", "run", "--port", std::to_string(relayPort), "--state-file", home.file("reg.json")}, o);
    // Two waits in a row: first for the line the relay prints once it listens, with its stderr
    // shown if that never comes, then for its health answer. A doctor run started earlier could
    // report a relay that does not answer yet.
    EXPECT_TRUE(relay->waitForOutput("relay: listening on :", 20s)) << relay->err();
    EXPECT_TRUE(waitUntilHealthy(client, relayPort, 10s));

    forge.on("GET", "/api/v1/version", StandInServer::reply(200, R"({"version":"12.0.0"})"));
    // The login depends on the token alone, so a wrong token in a test shows up as the wrong login
    // or as a refusal. Three tokens are known; all others, such as revoked-token, fall through to
    // the 401 at the end.
    forge.on("GET", "/api/v1/user", [](const RecordedRequest& r) {
      if (r.header("Authorization") == "token dispatcher-token") return StandInResponse{200, {}, R"({"login":"tovan-bot"})"};
      if (r.header("Authorization") == "token slot-token") return StandInResponse{200, {}, R"({"login":"slot-bot"})"};
      if (r.header("Authorization") == "token relay-reader-token") {
        return StandInResponse{200, {}, R"({"login":"relay-reader"})"};
      }
      return StandInResponse{401, {}, R"({"message":"user does not exist"})"};
    });
    // Looks at the permission member on each request: with "write" the body becomes
    // {"permission":"write"}. The token is not examined here, unlike in the handler for slot-bot.
    forge.on("GET", "/api/v1/repos/o/r/collaborators/tovan-bot/permission",
             [this](const RecordedRequest&) { return StandInResponse{200, {}, R"({"permission":")" + permission + R"("})"}; });
    // Answers only slot-bot's own token, so the doctor must ask with the token under test and not
    // with the dispatcher's. An empty slotPermission gives 404, which is how a test expresses an
    // account that is no collaborator.
    forge.on("GET", "/api/v1/repos/o/r/collaborators/slot-bot/permission", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != "token slot-token") return StandInResponse{401, {}, R"({"message":"unauthorized"})"};
      if (slotPermission.empty()) return StandInResponse{404, {}, R"({"message":"The target couldn't be found."})"};
      return StandInResponse{200, {}, R"({"permission":")" + slotPermission + R"("})"};
    });
    // One page of hooks; later pages are empty, as Forgejo pages them.
    forge.on("GET", "/api/v1/repos/o/r/hooks", [this](const RecordedRequest& r) {
      // The ampersand keeps page=10 from passing as page 1: "page=1&limit=50" holds "page=1&",
      // while "page=10&limit=50" does not. The second comparison covers a query that is the page
      // number alone.
      bool first = r.query.find("page=1&") != std::string::npos || r.query == "page=1";
      return StandInResponse{200, {}, first ? hooks.dump() : "[]"};
    });
    forge.start();
    // Set after the server starts, which is early enough: nothing asks for hooks until a test runs
    // the doctor.
    hooks = nlohmann::json::array({hook(relayURL() + "/hooks/forgejo", kAllEvents)});
  }

  std::string relayURL() const { return "http://127.0.0.1:" + std::to_string(relayPort); }

  Env environment() const {
    return {{"HOME", home.str()},
            {"FORGEJO_TOKEN", std::nullopt},
            {"MATRIX_SYNC_TOKEN", std::nullopt},
            {"MATRIX_BOT_TOKEN", std::nullopt},
            {"TOVAN_FORGEJO_URL", std::nullopt},
            {"TOVAN_FORGEJO_HOST", std::nullopt},
            {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
            {"TOVAN_FLEET_SECRET", kFleetSecret},
            {"SOURCEBOT_TOKEN", std::nullopt},
            {"SSL_CERT_FILE", TestCA::get().caFile()}};
  }

  // Arguments of a sound dispatcher host, apart from the slot's address. The caller chooses that,
  // so a test can aim the name tovan-slot-1 at a listener with another name, another secret or no
  // listener at all. Nothing in these tests creates state.json, hence the finding that it does not
  // exist yet.
  std::vector<std::string> dispatcherArgs(const std::string& slotURL) const {
    return {"doctor", "dispatcher", "--repo", "o/r", "--relay", relayURL(), "--forgejo-url", forge.baseURL(),
            "--forgejo-token-file", tokenFile, "--slot", "tovan-slot-1=" + slotURL, "--slot-token",
            "tovan-slot-1=slot-token", "--state-file", home.file("state.json")};
  }

  // Runs the binary with environment() and the caller's changes laid over it. The working
  // directory cannot be chosen here; the commenter test needs that and calls runTovan itself.
  RunResult doctor(std::vector<std::string> args, const Env& changes = {}) const {
    RunOptions o;
    o.env = environment();
    // Assignment, not insertion, so a change replaces a default: a value can stand in for
    // std::nullopt, and std::nullopt can take away the fleet secret.
    for (const auto& [k, v] : changes) o.env[k] = v;
    return runTovan(std::move(args), o);
  }

  // Declared ahead of tokenFile, whose initializer calls it; members are initialized in the order
  // of declaration.
  TempDir home;
  std::string tokenFile = home.file("forgejo-token");
  HttpClient client{10s};
  int relayPort = 0;
  std::unique_ptr<BackgroundProcess> relay;
  StandInServer forge{Scheme::Https};
  std::string permission = "admin";
  std::string slotPermission = "write";  // empty: slot-bot is no collaborator of o/r
  nlohmann::json hooks;
  // The sound listener: right name, right secret. Tests of a faulty slot make their own listener
  // and differ from this one in a single argument.
  ProvingListener slot{"tovan-slot-1", kFleetSecret};
};

// The list below has 14 lines with a check mark and 2 with a dash, which is what the summary line
// counts. A check added to the doctor for this host changes that summary and also the counts in
// the JSON test.
TEST_F(DoctorTest, ASoundDispatcherHostPassesEveryCheck) {
  RunResult r = doctor(dispatcherArgs(slot.baseURL()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A run without failures leaves stderr empty; the fault test looks for a "doctor: " message
  // there instead.
  EXPECT_EQ(r.err, "");
  // Each entry is searched for on its own, so the order of the lines is not pinned. Entries ending
  // in a newline fix the whole end of the line; the Matrix one stops early and leaves the rest of
  // its wording open.
  for (const std::string& line : std::vector<std::string>{
           "\u2713 settings TOVAN_FORGEJO_URL and TOVAN_FORGEJO_HOST: neither is set (the built-in defaults agree)\n",
           "\u2713 flags: repository o/r, slots: 1\n",
           "\u2713 Forgejo token file of the dispatcher: " + tokenFile + ": mode 0600, owned by uid " +
               std::to_string(::geteuid()) + "\n",
           "\u2713 fleet secret: set by TOVAN_FLEET_SECRET\n",
           "\u2713 state file: " + home.file("state.json") + " does not exist yet; it is made at the first save\n",
           "\u2713 Forgejo: answers at " + forge.baseURL() + "\n",
           "\u2713 Forgejo TLS: the certificate is trusted\n",
           "\u2713 Forgejo token of the dispatcher: valid, login tovan-bot\n",
           "\u2713 Forgejo token of slot tovan-slot-1: valid, login slot-bot\n",
           "\u2713 permission of tovan-bot on o/r: admin\n",
           "\u2713 webhook of o/r: posts JSON to " + relayURL() + "/hooks/forgejo with the events the relay needs\n",
           "\u2013 webhook secret: Forgejo never shows a webhook's secret: press Test delivery on the webhook's page; "
           "an answer 200 means it matches the relay's, 401 that it differs\n",
           "\u2713 relay: answers at " + relayURL() + "\n",
           "\u2713 fleet secret at the relay: the relay accepts this host's signature (the same secret on both sides)\n",
           "\u2713 slot tovan-slot-1: answers as tovan-slot-1, proving the fleet secret\n",
           "\u2013 Matrix: no sync token",
           "14 passed, 0 failed, 2 not checked\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  }
  // Nothing was changed: no registration, no delivery asked for.
  for (const auto& req : forge.requests()) EXPECT_EQ(req.method, "GET") << req.path;
  // The relay itself is asked, because the doctor signs requests to it in order to test the fleet
  // secret. An empty list shows that those requests registered no listener.
  auto registrations = client.send({"GET", relayURL() + "/registrations", {}, ""});
  // Fatal, since the next line dereferences the result.
  ASSERT_TRUE(registrations);
  EXPECT_EQ(registrations->body, "[]\n");
}

// Each fault of a deployment, one at a time: the failed line names it and
// what to do, and the exit status is 1.
TEST_F(DoctorTest, EachFaultIsOneFailedLineWithWhatToDo) {
  // Holds the right secret, so the name is the only thing wrong with it.
  ProvingListener misnamed("tovan-slot-2", kFleetSecret);
  // Nothing is started on this port, so a connection to it finds no listener.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unusedPort());
  // A case is a change and the line it must cause. The change may edit the arguments, the
  // environment or, through its captures, the fixture. It runs in the loop below, whereas
  // failedLine is built right here with the table, so it can use only addresses that are already
  // known.
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>& args, Env& env)> change;
    std::string failedLine;  // the start of the one line that must fail
  };
  const std::vector<Case> cases = {
      {"no webhook",
       [&](auto&, auto&) { hooks = nlohmann::json::array(); },
       "\u2717 webhook of o/r: none of its 0 webhooks posts to " + relayURL() +
           "/hooks/forgejo \u2014 in the repository's Settings \u2192 Webhooks, add a Forgejo webhook: target URL " +
           relayURL() + "/hooks/forgejo, POST, content type application/json, the relay's webhook secret"},
      {"a webhook with the wrong events and content type",
       [&](auto&, auto&) {
         // The first hook posts elsewhere and must be passed over, although its events are wrong
         // too. The second has the relay's URL, so it is the one judged: it posts form, and of the
         // five events it has only issue_comment, leaving four to be listed. The surplus push
         // event is not mentioned in the expected line.
         hooks = nlohmann::json::array(
             {hook("https://elsewhere.example/ci", {"push"}),
              hook(relayURL() + "/hooks/forgejo", {"issue_comment", "push"}, "form")});
       },
       "\u2717 webhook of o/r: the webhook to " + relayURL() +
           "/hooks/forgejo: it posts form instead of JSON; it lacks the events pull_request_comment, "
           "pull_request, action_run_success, action_run_failure \u2014 edit it: "},
      {"a wrong fleet secret",
       [&](auto&, Env& env) { env["TOVAN_FLEET_SECRET"] = "not-the-fleet-secret"; },
       "\u2717 fleet secret at the relay: the relay refuses this host's signature: the fleet secrets differ "
       "\u2014 give the relay, the dispatcher and every listener the same TOVAN_FLEET_SECRET\n"},
      {"a misnamed slot",
       [&](std::vector<std::string>& args, auto&) { args = dispatcherArgs(misnamed.baseURL()); },
       "\u2717 slot tovan-slot-1: listener at " + misnamed.baseURL() +
           " calls itself tovan-slot-2 \u2014 name the slot as the listener does (--slot tovan-slot-2=" +
           misnamed.baseURL() + "), or point --slot tovan-slot-1= at tovan-slot-1's listener\n"},
      {"a slot that does not answer",
       [&](std::vector<std::string>& args, auto&) { args = dispatcherArgs(closed); },
       "\u2717 slot tovan-slot-1: no answer at " + closed + ": "},
      {"a token file others may read",
       [&](auto&, auto&) { ::chmod(tokenFile.c_str(), 0644); },
       "\u2717 Forgejo token file of the dispatcher: " + tokenFile +
           " has mode 0644: group or others may read it \u2014 chmod 600 " + tokenFile + "\n"},
      {"a token Forgejo refuses",
       [&](auto&, auto&) { writeFile(tokenFile, "revoked-token\n", 0600); },
       "\u2717 Forgejo token of the dispatcher: Forgejo refuses it (HTTP 401) \u2014 make a new token"},
      {"a dispatcher without admin permission",
       [&](auto&, auto&) { permission = "write"; },
       "\u2717 permission of tovan-bot on o/r: write \u2014 make tovan-bot an administrator of o/r"},
      {"a certificate nobody trusts",
       [&](auto&, Env& env) { env["SSL_CERT_FILE"] = home.file("no-ca.pem"); },
       "\u2717 Forgejo TLS: the certificate of " + forge.baseURL() + " is not trusted: "},
      {"settings naming two servers",
       [&](auto&, Env& env) {
         env["TOVAN_FORGEJO_URL"] = "https://forgejo.example.org";
         env["TOVAN_FORGEJO_HOST"] = "git.example.org";
       },
       "\u2717 settings TOVAN_FORGEJO_URL and TOVAN_FORGEJO_HOST: TOVAN_FORGEJO_URL names the host "
       "forgejo.example.org but TOVAN_FORGEJO_HOST names git.example.org \u2014 make both name the same Forgejo "
       "server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back whatever the case before may have changed, so this must come before change().
    // Without it, the empty hook list of the first case would fail the webhook check in all later
    // ones. Rewriting the token file restores its text and its mode, as one case alters the mode
    // and another the text.
    hooks = nlohmann::json::array({hook(relayURL() + "/hooks/forgejo", kAllEvents)});
    permission = "admin";
    writeFile(tokenFile, "dispatcher-token\n", 0600);
    // Arguments and environment are made anew on each pass, so changes to them need no undoing.
    std::vector<std::string> args = dispatcherArgs(slot.baseURL());
    Env env;
    c.change(args, env);
    RunResult r = doctor(args, env);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    auto at = r.out.find(c.failedLine);
    EXPECT_NE(at, std::string::npos) << c.failedLine << "\n---\n" << r.out;
    // The text must begin a line of the report, either the first or one right after a newline, and
    // not merely occur inside another finding.
    EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << r.out;
    // A failed check is announced on stderr, but without the usage text, since the command line
    // itself was in order.
    EXPECT_NE(r.err.find("doctor: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

// Uses a single fault to pin the counts: the 14 passes of a sound host become 13 and 1 failed, and
// the 2 unchecked stay.
TEST_F(DoctorTest, JsonCarriesEveryCheckWithItsStatusAndFix) {
  // The right name with a different secret, so the finding must be about the secret and not about
  // the name.
  ProvingListener otherSecret("tovan-slot-1", "another-secret");
  std::vector<std::string> args = dispatcherArgs(otherSecret.baseURL());
  args.push_back("--json");
  RunResult r = doctor(args);
  EXPECT_EQ(r.exitCode, 1);
  // Parses the whole of stdout, so any text printed beside the document makes this throw and fails
  // the test.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["passed"], 13);
  EXPECT_EQ(doc["not_checked"], 2);
  // Keeps the last failed check it meets, which is the only one given the count above. If none
  // failed it stays null, and the comparisons below fail without a crash.
  nlohmann::json failed;
  for (const auto& c : doc["checks"]) {
    if (c["status"] == "failed") failed = c;
  }
  EXPECT_EQ(failed["subject"], "slot tovan-slot-1");
  EXPECT_EQ(failed["finding"], "the listener at " + otherSecret.baseURL() + " proves another fleet secret");
  EXPECT_EQ(failed["fix"], "give the relay, the dispatcher and every listener the same TOVAN_FLEET_SECRET");
}

TEST_F(DoctorTest, RelayHostChecksItsSecretsAndTheRelayRunningThere) {
  // Fields left out at the end of an initializer take the defaults below, so only the cases about
  // the catch-up token file's content or mode spell those out.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    Env env;
    int exitCode;
    std::vector<std::string> lines;
    std::string catchUpToken = "relay-reader-token\n";  // the catch-up token file's text and mode
    mode_t catchUpMode = 0600;
  };
  const std::string secretFile = home.file("webhook-secret");
  const std::string catchUpFile = home.file("relay-forgejo-token");
  // Never written, unlike catchUpFile, which the loop writes for every case.
  const std::string missingFile = home.file("no-relay-forgejo-token");
  // The slash added to the URL is deliberate input: the expected line has the address without it,
  // so the doctor must drop it before reporting.
  const std::vector<std::string> catchUp = {"--forgejo-url", forge.baseURL() + "/", "--forgejo-token-file",
                                            catchUpFile};
  const std::string closedForgejo = "http://127.0.0.1:" + std::to_string(unusedPort());
  // A sound file may be narrower than 0600, as 0400 shows, while 0640 fails for the group's read
  // bit. The file holding a blank and a newline must count as empty. Where Forgejo gives no
  // answer, its own line fails and the token's line is a dash, as nothing was learned about the
  // token.
  const std::vector<Case> cases = {
      {"sound", {}, {}, 0,
       {"\u2713 webhook secret: " + secretFile + ": mode 0600",
        "\u2013 catch-up token file: none: no --forgejo-token-file, so deliveries Forgejo failed to make (while the "
        "relay was down or unreachable) cannot be recovered for the listeners\n",
        "\u2713 relay on this host: answers at " + relayURL() + "\n",
        "\u2713 fleet secret at the relay: the relay accepts this host's signature"}},
      {"a sound catch-up token", catchUp, {}, 0,
       {"\u2713 catch-up token file: " + catchUpFile + ": mode 0600, owned by uid " + std::to_string(::geteuid()) +
            "\n",
        "\u2713 Forgejo: answers at " + forge.baseURL() + "\n",
        "\u2713 Forgejo token of the relay's catch-up: valid, login relay-reader\n"}},
      {"a catch-up token file narrower than 0600", catchUp, {}, 0,
       {"\u2713 catch-up token file: " + catchUpFile + ": mode 0400", "\u2713 Forgejo token of the relay's catch-up"},
       "relay-reader-token\n", 0400},
      {"a catch-up token file others may read", catchUp, {}, 1,
       {"\u2717 catch-up token file: " + catchUpFile + " has mode 0640: group or others may read it \u2014 chmod 600 " +
        catchUpFile + "\n"},
       "relay-reader-token\n", 0640},
      {"an empty catch-up token file", catchUp, {}, 1,
       {"\u2717 catch-up token file: " + catchUpFile + " is empty \u2014 write the secret into " + catchUpFile + "\n"},
       " \n"},
      {"a missing catch-up token file", {"--forgejo-url", forge.baseURL(), "--forgejo-token-file", missingFile}, {}, 1,
       {"\u2717 catch-up token file: " + missingFile + " is missing \u2014 create it with the secret alone in it"}},
      {"a catch-up token Forgejo refuses", catchUp, {}, 1,
       {"\u2717 Forgejo token of the relay's catch-up: Forgejo refuses it (HTTP 401) \u2014 make a new token"},
       "revoked-relay-token\n"},
      {"a catch-up token without --forgejo-url", {"--forgejo-token-file", catchUpFile}, {}, 1,
       {"\u2717 catch-up: --forgejo-token-file without --forgejo-url: the relay does not start \u2014 give "
        "--forgejo-url, the Forgejo whose comments the relay lists\n"}},
      {"a catch-up Forgejo that does not answer", {"--forgejo-url", closedForgejo, "--forgejo-token-file", catchUpFile},
       {}, 1,
       {"\u2717 Forgejo: no answer at " + closedForgejo + ": ",
        "\u2013 Forgejo token of the relay's catch-up: Forgejo could not be asked\n"}},
      {"another fleet secret than the running relay's", {}, {{"TOVAN_FLEET_SECRET", "stale"}}, 1,
       {"\u2717 fleet secret at the relay: the relay refuses this host's signature: the fleet secrets differ"}},
      {"no fleet secret, no open registration", {}, {{"TOVAN_FLEET_SECRET", std::nullopt}}, 1,
       {"\u2717 registrations: no fleet secret and no --open-registration: the relay does not start \u2014 set "
        "TOVAN_FLEET_SECRET (the same on every host), or give --open-registration\n",
        "\u2717 fleet secret at the relay: the relay has one and this host none"}},
      {"a missing webhook secret file", {"--webhook-secret-file", home.file("nothing-here")}, {}, 1,
       {"\u2717 webhook secret: " + home.file("nothing-here") + " is missing \u2014 create it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is that of the running relay, but the state file is a separate one, so the doctor
    // is not pointed at the reg.json that the relay uses.
    std::vector<std::string> args = {"doctor", "relay", "--port", std::to_string(relayPort), "--webhook-secret-file",
                                     secretFile, "--state-file", home.file("doctor-reg.json")};
    // Appended last, so a repeated flag must override the earlier one: the missing-secret case
    // gives --webhook-secret-file a second time and expects the second path in the report.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Order matters in the table: a 0400 file cannot be opened for writing by an ordinary user,
    // though its owner may still change the mode. The case after the 0400 one therefore has the
    // same text and differs in mode alone.
    writeFile(catchUpFile, c.catchUpToken, c.catchUpMode);
    Env env = c.env;
    // emplace adds the entry only if the case has none of its own. With the variable absent, the
    // webhook secret has to come from the file given by flag.
    env.emplace("TOVAN_WEBHOOK_SECRET", std::nullopt);
    RunResult r = doctor(args, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
    // Neither the accepted nor the refused token may be printed, on stdout or stderr, whatever the
    // case.
    for (const char* token : {"relay-reader-token", "revoked-relay-token"}) {
      EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    }
  }
}

// Looks at the listener from its own host, where one that is not running yet is a dash with exit
// status 0. The dispatcher's check of the same slot counts no answer as a failure.
TEST_F(DoctorTest, SlotHostChecksItsListenerUnderItsOwnName) {
  // Answers the health path alone, which is enough for the dispatcher line expected in each case.
  StandInServer dispatcher;
  dispatcher.on("GET", "/healthz", StandInServer::reply(200, ""));
  dispatcher.start();
  ProvingListener misnamed("tovan-slot-2", kFleetSecret);
  struct Case {
    std::string name;
    int port;
    int exitCode;
    std::string line;
  };
  // Kept in a variable because the case needs the same port twice, in the arguments and in the
  // expected line.
  const int closedPort = unusedPort();
  const std::vector<Case> cases = {
      {"its listener running", slot.server.port(), 0,
       "\u2713 listener on this host: answers as tovan-slot-1, proving the fleet secret\n"},
      {"another slot's listener on its port", misnamed.server.port(), 1,
       "\u2717 listener on this host: listener at http://127.0.0.1:" + std::to_string(misnamed.server.port()) +
           " calls itself tovan-slot-2"},
      {"no listener yet", closedPort, 0,
       "\u2013 listener on this host: nothing answers at http://127.0.0.1:" + std::to_string(closedPort) +
           " (the listener is not running)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With --allow-any-commenter the commenter check asks for no token, so this test can do
    // without a Forgejo address and vary the port only.
    RunResult r = doctor({"doctor", "slot", "--all", "--repo", "o/r", "--relay", relayURL(), "--slot", "tovan-slot-1",
                          "--port", std::to_string(c.port), "--log-file", home.file("wakeup.log"), "--dispatcher-url",
                          dispatcher.baseURL(), "--allow-any-commenter"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n---\n" << r.out;
    // Expected even when the listener on that port calls itself tovan-slot-2: this line reports
    // the name given by --slot, and the mismatch belongs to the listener's line.
    EXPECT_NE(r.out.find("\u2713 slot name: tovan-slot-1, port " + std::to_string(c.port) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\u2713 fleet secret at the relay: the relay accepts"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2713 dispatcher: answers at " + dispatcher.baseURL() + "\n"), std::string::npos) << r.out;
  }
}

// The token the listener asks Forgejo about commenters with, found as the
// listener finds it: the slot's saved one in its worktree, FORGEJO_TOKEN, tea.
TEST_F(DoctorTest, SlotHostChecksTheTokenOfItsCommenterCheck) {
  // The directory is named after the slot, and running inside it is what makes the doctor pick the
  // slot's saved token. From elsewhere the same credentials file is present but not used, as the
  // case without a token shows.
  const std::string worktree = home.file("tovan-slot-1");
  ::mkdir(worktree.c_str(), 0700);
  // Written to the path that TOVAN_CREDENTIALS_PATH has in environment().
  writeFile(home.file("credentials.json"),
            R"({"tovan-slot-1": {"forgejo_token": "slot-token", "forgejo_username": "slot-bot"}})", 0600);
  // One string of two lines, so a match also proves that the permission line directly follows the
  // token line.
  const std::string slotTokenLines =
      "\u2713 Forgejo token of the commenter check: valid, login slot-bot\n"
      "\u2713 commenters' permission on o/r: Forgejo answers it; the token's own account slot-bot has write "
      "permission\n";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    Env env;
    std::string cwd;            // "": outside the slot's worktree
    std::string slotPermission; // slot-bot's on o/r; "": no collaborator
    int exitCode;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // The permission is judged by whether Forgejo answers, not by its level: read passes, and 404
  // fails. A refused token ends the matter, so the permission line must then be absent. Allowing
  // every commenter, or leaving issue_comment out of --events, turns the check into a dash and no
  // token is tested.
  const std::vector<Case> cases = {
      {"the slot's saved token, in its worktree", {}, {}, worktree, "write", 0,
       {"\u2713 commenter check: commenters' permission is asked of " + forge.baseURL() +
            " with the token from the forgejo_token of tovan-slot-1 in " + home.file("credentials.json") + "\n" +
            "\u2713 Forgejo: answers at " + forge.baseURL() + "\n\u2713 Forgejo TLS: the certificate is trusted\n" +
            slotTokenLines},
       {"Forgejo token of slot tovan-slot-1"}},  // the same token, asked once
      {"FORGEJO_TOKEN outside the worktree", {}, {{"FORGEJO_TOKEN", "slot-token"}}, "", "write", 0,
       {"\u2713 commenter check: commenters' permission is asked of " + forge.baseURL() +
            " with the token from FORGEJO_TOKEN\n",
        slotTokenLines}},
      {"no token", {}, {}, "", "write", 1,
       {"\u2717 commenter check: no Forgejo token to ask about commenters with: the listener drops every "
        "issue_comment \u2014 run 'tovan forgejo provision --slot tovan-slot-1 --save' (or give the listener "
        "FORGEJO_TOKEN), or give --allow-any-commenter\n"},
       {"Forgejo token of the commenter check"}},
      {"a token Forgejo refuses", {}, {{"FORGEJO_TOKEN", "revoked-slot-token"}}, "", "write", 1,
       {"\u2717 Forgejo token of the commenter check: Forgejo refuses it (HTTP 401) \u2014 make a new token"},
       {"commenters' permission on o/r"}},
      {"an account that is no collaborator", {}, {}, worktree, "", 1,
       {"\u2717 commenters' permission on o/r: Forgejo answers HTTP 404 for the token's own account slot-bot: the "
        "listener would drop every comment but its own accounts' \u2014 make slot-bot a collaborator of o/r"}},
      {"a read-only account", {}, {}, worktree, "read", 0,
       {"\u2713 commenters' permission on o/r: Forgejo answers it; the token's own account slot-bot has read "
        "permission\n"}},
      {"every commenter allowed", {"--allow-any-commenter"}, {}, "", "write", 0,
       {"\u2013 commenter check: none: --allow-any-commenter passes every comment to the agent unchecked\n"},
       {"Forgejo token of the commenter check"}},
      {"no comments wanted", {"--events", "action_run,dispatch"}, {}, "", "write", 0,
       {"\u2013 commenter check: none: --events leaves out issue_comment\n"}, {"Forgejo token of the commenter check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by every case, so nothing needs restoring between them.
    slotPermission = c.slotPermission;
    std::vector<std::string> args = {"doctor",  "slot",   "--all",         "--repo",     "o/r",
                                     "--relay", relayURL(), "--slot",      "tovan-slot-1", "--port",
                                     std::to_string(slot.server.port()), "--log-file", home.file("wakeup.log"),
                                     "--dispatcher-url", relayURL(), "--forgejo-url", forge.baseURL()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Repeats what doctor() does with the environment, because this run also needs a working
    // directory.
    RunOptions o;
    o.env = environment();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.cwd = c.cwd;
    RunResult r = runTovan(args, o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
    // These texts show that a check was left out or not made twice, which a search for expected
    // lines alone would miss.
    for (const auto& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
    // Searches for a bare substring, so the first entry already matches inside the second, and a
    // report that quoted the flag --slot-token would fail here too.
    for (const char* token : {"slot-token", "revoked-slot-token"}) {
      EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    }
  }
}

// Each case sets one of the two tokens over the std::nullopt of environment(), and the homeserver
// accepts only sync-token. The exit status is not compared, just the line for that token.
TEST_F(DoctorTest, MatrixTokensAreCheckedWhenConfigured) {
  StandInHomeserver homeserver("@tovan-bot:hs.example", "sync-token");
  homeserver.start();
  struct Case {
    Env env;
    std::string line;
  } cases[] = {
      {{{"MATRIX_SYNC_TOKEN", "sync-token"}}, "\u2713 Matrix sync token: valid, user @tovan-bot:hs.example\n"},
      {{{"MATRIX_SYNC_TOKEN", "expired"}},
       "\u2717 Matrix sync token: the homeserver refuses it (HTTP 401) \u2014 make a new token"},
      {{{"MATRIX_BOT_TOKEN", "expired"}}, "\u2717 Matrix bot token: the homeserver refuses it (HTTP 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = dispatcherArgs(slot.baseURL());
    args.push_back("--matrix-homeserver");
    args.push_back(homeserver.baseURL());
    RunResult r = doctor(args, c.env);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n---\n" << r.out;
  }
}

// Covers the three outcomes for a key: accepted, refused and not configured, the last being a dash
// and no failure.
TEST_F(DoctorTest, SlotHostChecksTheCodeSearchKeyWhenOneIsConfigured) {
  SourcebotStandIn sourcebot("the-key");
  // The braces make an array of one object with two members; that single entry is where the "1
  // repositories indexed" of the first case comes from.
  sourcebot.setRepos(nlohmann::json::array({{{"repoId", 1}, {"repoName", "forgejo/o/r"}}}));
  sourcebot.start();
  struct Case {
    // std::nullopt is passed on as the value of SOURCEBOT_TOKEN, leaving the variable absent while
    // the host stays configured.
    std::optional<std::string> key;
    std::string line;
  } cases[] = {
      {"the-key", "\u2713 code search at " + sourcebot.hostPort() + ": answers with its key; 1 repositories indexed\n"},
      {"an-old-key", "\u2717 code search at " + sourcebot.hostPort() + ": it refuses the key: Sourcebot returned HTTP 401"},
      {std::nullopt, "\u2013 code search at " + sourcebot.hostPort() + ": no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // This run has neither a Forgejo token nor --allow-any-commenter, so its exit status would not
    // speak for the key alone. Only the code search line is compared.
    RunResult r = doctor({"doctor", "slot", "--all", "--repo", "o/r", "--relay", relayURL(), "--slot", "tovan-slot-1",
                          "--port", std::to_string(slot.server.port()), "--log-file", home.file("wakeup.log"),
                          "--dispatcher-url", relayURL()},
                         {{"SOURCEBOT_TOKEN", c.key}, {"TOVAN_SOURCEBOT_HOST", sourcebot.hostPort()}});
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n---\n" << r.out;
  }
}

}  // namespace
}  // namespace tovan::testing
