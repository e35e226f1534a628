// `tovan forgejo provision` against an HTTPS stand-in Forgejo that keeps
// users, passwords, tokens and grants as the real one does: the requests
// and their bodies, Basic authentication as the bot, the three output
// formats, --save, and every failure of the flow.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/time.h"
#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

// A distinctive text, so that a test can search the command's output for it.
constexpr const char* kAdminToken = "admin-secret-token";

// The account side of Forgejo for a fixed set of logins.
class FakeAccounts {
 public:
  // Every handler registered here captures this, so the object must outlive each run that may
  // reach them. A handler a test registers later for the same method and path takes the place of
  // the one from here, which is how single steps are made to fail.
  FakeAccounts(StandInServer& forge, std::vector<std::string> logins) : forge_(forge) {
    for (const auto& login : logins) serve(login);
    // The admin list reads no search term: it would return the first users
    // unfiltered. Provisioning must not rely on it.
    forge_.on("GET", "/api/v1/admin/users", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      Json list = Json::array();
      for (int i = 0; i < 50; ++i) list.push_back(Json{{"login", "user" + std::to_string(i)}});
      return StandInResponse{200, {}, toJson(list)};
    });
    forge_.on("POST", "/api/v1/admin/users", [this](const RecordedRequest& req) {
      // Checked before the lock is taken, as it reads nothing but the request.
      if (!isAdmin(req)) return deny();
      auto body = parseJson(req.body);
      std::lock_guard<std::mutex> lock(mu_);
      std::string name = body->value("username", "");
      // An account exists exactly when its login is a key of passwords_, so creating it twice is
      // refused with 422.
      if (passwords_.contains(name)) {
        return StandInResponse{422, {}, "{\"message\":\"user already exists [name: " + name + "]\"}\n"};
      }
      // From here on the lookup, the password change and the token request for this login find an
      // account.
      passwords_[name] = body->value("password", "");
      return StandInResponse{201, {}, toJson(Json{{"id", 7}, {"login", name}})};
    });
  }

  // Makes the login exist before the run, with a known password, so that a test can see it
  // replaced.
  void addExisting(const std::string& login) { passwords_[login] = "old-password"; }
  std::string password(const std::string& login) {
    std::lock_guard<std::mutex> lock(mu_);
    // Meant for logins that exist: operator[] adds a missing key with an empty password, and the
    // handlers would then count it as an account.
    return passwords_[login];
  }
  // Grants answered 422, as for a collaborator Forgejo will not add again.
  void answer422For(const std::string& path) { unprocessable_.insert(path); }

 private:
  static bool isAdmin(const RecordedRequest& req) {
    // Expects the "token" scheme, so a request with Basic credentials does not pass as the admin.
    return req.header("Authorization") == std::string("token ") + kAdminToken;
  }
  static StandInResponse deny() { return {401, {}, "{\"message\":\"token is required\"}"}; }

  // Registers the three endpoints whose path contains the login. Each handler holds its own copy
  // of the login, because the constructor's vector is gone by the time a request arrives.
  void serve(const std::string& login) {
    forge_.on("GET", "/api/v1/users/" + login, [this, login](const RecordedRequest& req) {
      if (!isAdmin(req)) return deny();
      std::lock_guard<std::mutex> lock(mu_);
      // The 404 is what tells the command to create the account, and the answer depends on the
      // state at the time of the request, not of the registration.
      if (!passwords_.contains(login)) return StandInResponse{404, {}, "{\"message\":\"user does not exist\"}"};
      return StandInResponse{200, {}, toJson(Json{{"id", 3}, {"login", login}, {"email", login + "@x"}})};
    });
    forge_.on("PATCH", "/api/v1/admin/users/" + login, [this, login](const RecordedRequest& req) {
      if (!isAdmin(req)) return deny();
      std::lock_guard<std::mutex> lock(mu_);
      if (!passwords_.contains(login)) return StandInResponse{404, {}, "{}"};
      // Overwrites the password, so one sent at creation stops working for the token request
      // below.
      passwords_[login] = parseJson(req.body)->value("password", "");
      return StandInResponse{200, {}, toJson(Json{{"login", login}})};
    });
    forge_.on("POST", "/api/v1/users/" + login + "/tokens", [this, login](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu_);
      // Accepts nothing but Basic credentials with the current password. The admin token is
      // refused here, so the command has to set a password it knows before it can ask for a token
      // as the bot.
      if (req.header("Authorization") != "Basic " + base64Encode(login + ":" + passwords_[login])) {
        return StandInResponse{401, {}, "{\"message\":\"user's password is invalid [uid: 3, name: " + login + "]\"}"};
      }
      std::string name = parseJson(req.body)->value("name", "");
      // Names are unique per login: the key joins both, so two bots may use the same name while
      // one bot may not use it twice.
      if (!tokenNames_.insert(login + "/" + name).second) {
        return StandInResponse{400, {}, "{\"message\":\"access token name has been used already\"}\n"};
      }
      // The number is the size of the set after the insertion, counted over all logins. The second
      // token of a test therefore ends in -2, even when it is the first for its bot, as in
      // sha1-claude-kiv-2-2.
      std::string sha1 = "sha1-" + login + "-" + std::to_string(tokenNames_.size());
      return StandInResponse{201, {}, toJson(Json{{"id", 1}, {"name", name}, {"sha1", sha1}})};
    });
  }

 public:
  // Grants of `login` to the repositories (path form "owner/repo" escaped).
  void serveGrant(const std::string& repoPath, const std::string& login) {
    // One call serves one pair of repository and login, so two bots on two repositories take four
    // calls.
    std::string path = "/api/v1/repos/" + repoPath + "/collaborators/" + login;
    forge_.on("PUT", path, [this, path](const RecordedRequest& req) {
      if (!isAdmin(req)) return deny();
      std::lock_guard<std::mutex> lock(mu_);
      if (unprocessable_.contains(path)) return StandInResponse{422, {}, "{\"message\":\"already\"}"};
      // Success is a 204 with no body, so the command must not try to parse one.
      return StandInResponse{204, {}, ""};
    });
  }

 private:
  StandInServer& forge_;
  // Held by the handlers while they use the maps and sets below, and by password(), which a test
  // calls from its own side.
  std::mutex mu_;
  // Maps login to current password; a key that is present means the account exists.
  std::map<std::string, std::string> passwords_;
  // Entries have the form login/name. The set is not emptied, as its size also numbers the tokens.
  std::set<std::string> tokenNames_;
  std::set<std::string> unprocessable_;
};

class ProvisionTest : public ForgejoCommandTest {
 protected:
  // Replaces the fixture's usual token with the one isAdmin accepts, so runs need no
  // --admin-token. Tests about a missing token take it out again.
  ProvisionTest() { env["FORGEJO_TOKEN"] = kAdminToken; }

  static bool isPassword(const std::string& text) {
    // Exactly 32 ASCII letters or digits in the default locale. The cast is needed because isalnum
    // is undefined for negative values, which a plain char can have.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  }
};

TEST_F(ProvisionTest, CreatesNewUsersAndRefreshesExistingOnes) {
  FakeAccounts accounts(forge, {"claude-kiv-1", "claude-kiv-2"});
  // One login is new and one exists, so a single run goes through both branches.
  accounts.addExisting("claude-kiv-2");
  accounts.serveGrant("owner/name", "claude-kiv-1");
  accounts.serveGrant("owner/name", "claude-kiv-2");
  accounts.serveGrant("o/second", "claude-kiv-1");
  accounts.serveGrant("o/second", "claude-kiv-2");
  // The command has to take a 422 on a grant as "already there": the run below still exits with 0
  // and stderr stays empty.
  accounts.answer422For("/api/v1/repos/o/second/collaborators/claude-kiv-2");
  // The token name carries the time in seconds, so the clock is read on both sides of the run to
  // bound it.
  int64_t before = Time::now().unixSeconds();
  RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-1", "--slot", "tovan-slot-2",
                     "--repo", "owner/name", "--repo", "o/second", "--email-domain", "bots.example"});
  int64_t after = Time::now().unixSeconds();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The user name joins the operator and the number at the end of the slot: kiv and tovan-slot-1
  // give claude-kiv-1. CREATED is "no" for the account that existed beforehand.
  EXPECT_EQ(r.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') + "\n" +
                       "tovan-slot-1         claude-kiv-1                   yes      sha1-claude-kiv-1-1\n"
                       "tovan-slot-2         claude-kiv-2                   no       sha1-claude-kiv-2-2\n");

  auto got = forge.requests();
  std::vector<std::string> lines;
  for (const auto& req : got) lines.push_back(req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query));
  // One slot is finished, grants included, before the next begins. The existing account skips the
  // POST that creates it but not the PATCH, since its old password is unknown to the command and
  // the token request needs one.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /api/v1/users/claude-kiv-1",
                       "POST /api/v1/admin/users",
                       "PATCH /api/v1/admin/users/claude-kiv-1",
                       "POST /api/v1/users/claude-kiv-1/tokens",
                       "PUT /api/v1/repos/owner/name/collaborators/claude-kiv-1",
                       "PUT /api/v1/repos/o/second/collaborators/claude-kiv-1",
                       "GET /api/v1/users/claude-kiv-2",
                       "PATCH /api/v1/admin/users/claude-kiv-2",
                       "POST /api/v1/users/claude-kiv-2/tokens",
                       "PUT /api/v1/repos/owner/name/collaborators/claude-kiv-2",
                       "PUT /api/v1/repos/o/second/collaborators/claude-kiv-2",
                   }));
  // Holds for the GET requests too, although they have no body.
  for (const auto& req : got) {
    EXPECT_EQ(req.header("Content-Type"), "application/json") << req.path;
    EXPECT_EQ(req.header("Accept"), "application/json") << req.path;
  }

  // The account is created with a throw-away password...
  auto create = parseOrderedJson(got[1].body);
  ASSERT_TRUE(create.ok());
  std::string created = (*create)["password"];
  EXPECT_TRUE(isPassword(created)) << created;
  (*create)["password"] = "P";
  // The password is random, so it is checked by its form first and then replaced with "P"; after
  // that the whole body can be compared as one text. The address is the login at the domain from
  // --email-domain.
  EXPECT_EQ(toJson(*create), R"({"email":"claude-kiv-1@bots.example","login_name":"claude-kiv-1",)"
                             R"("must_change_password":false,"password":"P","send_notify":false,"source_id":0,)"
                             R"("username":"claude-kiv-1"})");
  // ...then gets another one, with which the bot itself asks for its token.
  auto patch = parseOrderedJson(got[2].body);
  std::string set = (*patch)["password"];
  EXPECT_TRUE(isPassword(set));
  EXPECT_NE(set, created);
  EXPECT_EQ(set, accounts.password("claude-kiv-1"));
  (*patch)["password"] = "P";
  EXPECT_EQ(toJson(*patch), R"({"login_name":"claude-kiv-1","password":"P","source_id":0})");
  // Only the token request uses the bot's own credentials; the grants after it go back to the
  // admin token.
  EXPECT_EQ(got[3].header("Authorization"), "Basic " + base64Encode("claude-kiv-1:" + set));
  auto token = parseOrderedJson(got[3].body);
  std::string name = (*token)["name"];
  ASSERT_EQ(name.rfind("tovan-slot-", 0), 0u);
  // Skips the 11 characters of "tovan-slot-"; what follows is the Unix time in seconds. The slot's
  // own number is not part of the name, which is why two tokens for one login within a second
  // collide.
  int64_t seconds = std::stoll(name.substr(11));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(toJson((*token)["scopes"]), R"(["write:repository","write:issue","read:user"])");
  EXPECT_EQ(got[4].body, R"({"permission":"write"})");
  EXPECT_EQ(got[4].header("Authorization"), std::string("token ") + kAdminToken);
  // An existing bot's password is replaced too.
  EXPECT_NE(accounts.password("claude-kiv-2"), "old-password");
  // Passwords appear nowhere in what the command prints.
  EXPECT_EQ(r.out.find(set), std::string::npos);
}

TEST_F(ProvisionTest, OutputFormatsAndLegacyNames) {
  // Each run provisions another user: the server refuses a second token of
  // the same name, and two runs can fall into one second.
  FakeAccounts accounts(forge, {"tovan-slot-1-bot", "claude-kiv-007", "tovan-slot-9-bot"});
  // The other two logins are created by their runs. With no --repo in this test, no grant is
  // requested and none has to be served.
  accounts.addExisting("claude-kiv-007");
  RunResult r = run({"forgejo", "provision", "--slot", "tovan-slot-1", "--format", "json", "--admin-token", kAdminToken});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Without --operator the login is the slot name plus "-bot". The keys are capitalised, and the
  // document is indented by two spaces and ends in a newline.
  EXPECT_EQ(r.out, "[\n  {\n    \"Slot\": \"tovan-slot-1\",\n    \"Username\": \"tovan-slot-1-bot\",\n"
                   "    \"Token\": \"sha1-tovan-slot-1-bot-1\",\n    \"Created\": true\n  }\n]\n");

  r = run({"forgejo", "provision", "--slot", "tovan-slot-007", "--operator", "kiv", "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "--slot-token tovan-slot-007=sha1-claude-kiv-007-2\n");

  // Any other format is the table; a long slot name pushes the columns.
  r = run({"forgejo", "provision", "--slot", "tovan-slot-9", "--format", "xml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The header line takes 67 characters with its newline, so position 92 lies inside the rule of
  // 90 dashes. The newline found from there ends the rule, and the text after it is the first row.
  EXPECT_EQ(r.out.substr(r.out.find('\n', 92) + 1), "tovan-slot-9         tovan-slot-9-bot               yes      sha1-tovan-slot-9-bot-3\n");
}

TEST_F(ProvisionTest, SaveKeepsMatrixFieldsAndOnlyWarnsOnFailure) {
  FakeAccounts accounts(forge, {"claude-kiv-1", "claude-kiv-2", "claude-kiv-3"});
  // An entry that already has Matrix fields and an old Forgejo token, to show that saving merges
  // into a slot instead of replacing it.
  writeFile(home.file("credentials.json"),
            R"({"tovan-slot-1": {"matrix_token": "mx", "matrix_mxid": "@a:b", "forgejo_token": "old"}})");
  RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-1", "--slot", "tovan-slot-2",
                     "--save", "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "--slot-token tovan-slot-1=sha1-claude-kiv-1-1\n--slot-token tovan-slot-2=sha1-claude-kiv-2-2\n");
  std::ifstream in(home.file("credentials.json"));
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // Compares the whole file: the old token is replaced, the user name is added, both Matrix fields
  // survive and the second slot gets an entry of its own. Field order and indentation are pinned
  // too.
  EXPECT_EQ(saved, "{\n  \"tovan-slot-1\": {\n    \"forgejo_token\": \"sha1-claude-kiv-1-1\",\n"
                   "    \"forgejo_username\": \"claude-kiv-1\",\n    \"matrix_token\": \"mx\",\n"
                   "    \"matrix_mxid\": \"@a:b\"\n  },\n  \"tovan-slot-2\": {\n"
                   "    \"forgejo_token\": \"sha1-claude-kiv-2-2\",\n    \"forgejo_username\": \"claude-kiv-2\"\n  }\n}\n");

  // An unparsable credentials file is never overwritten: each save warns, the run goes on.
  writeFile(home.file("credentials.json"), "not json");
  r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-3", "--save", "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The token is still printed when it could not be saved, so the caller does not lose it.
  EXPECT_EQ(r.out, "--slot-token tovan-slot-3=sha1-claude-kiv-3-3\n");
  EXPECT_EQ(r.err.rfind("warning: could not save credentials for tovan-slot-3: parsing " + home.file("credentials.json") + ": ", 0), 0u) << r.err;
}

// Tokens written into an existing file leave it readable by its owner
// alone, even when it was not; a credentials path that is a symbolic link
// stays a link and the file it leads to is replaced beside itself; a
// directory that others can enter is named in a warning.
TEST_F(ProvisionTest, SaveNarrowsTheFileAndKeepsALinkALink) {
  FakeAccounts accounts(forge, {"claude-kiv-1", "claude-kiv-2"});
  writeFile(home.file("credentials.json"), "{}");
  ::chmod(home.file("credentials.json").c_str(), 0644);
  RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-1", "--save", "--format",
                     "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A 0700 directory: only the narrowed file is worth a warning.
  EXPECT_EQ(r.err, "warning: " + home.file("credentials.json") +
                       " was readable or writable by group or others (mode 0644); narrowed to 0600\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("credentials.json").c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string store = home.file("store");
  std::filesystem::create_directories(store);
  ::chmod(store.c_str(), 0755);
  // The real file lies in another directory than the link. A replacement that renamed a new file
  // onto the link's path would turn the link into a plain file and leave real.json as it was.
  writeFile(store + "/real.json", "{}");
  std::filesystem::create_symlink(store + "/real.json", home.file("link.json"));
  env["TOVAN_CREDENTIALS_PATH"] = home.file("link.json");
  r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-2", "--save", "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The directory named is that of the file the link leads to, not that of the link, and its
  // warning comes before the one about the file.
  EXPECT_EQ(r.err, "warning: the credentials directory " + store +
                       " can be entered by other users (mode 0755); chmod 700 it\n"
                       "warning: " + store + "/real.json was readable or writable by group or others (mode 0644); "
                       "narrowed to 0600\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home.file("link.json")));
  std::ifstream in(store + "/real.json");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(saved.find("sha1-claude-kiv-2-"), std::string::npos) << saved;
  // Exactly one entry, real.json: the temporary file used for the replacement must not be left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), std::filesystem::directory_iterator()), 1);
}

TEST_F(ProvisionTest, FailuresBeforeAnyRequest) {
  expectFailure(run({"forgejo", "provision"}), "at least one --slot is required");
  env["FORGEJO_TOKEN"] = std::nullopt;
  expectFailure(run({"forgejo", "provision", "--slot", "s"}),
                "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
                "(set --admin-token or FORGEJO_TOKEN, or configure tea)");
  // The first repository is valid and the second is not, so the whole list has to be checked
  // before the first request, or a bot would exist by the time the error shows.
  expectFailure(run({"forgejo", "provision", "--slot", "s", "--admin-token", "t", "--repo", "ok/r", "--repo", "bad"}),
                "repository must be owner/name, got \"bad\"");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(ProvisionTest, AFailedStepEndsTheRunButEarlierSlotsStaySaved) {
  FakeAccounts accounts(forge, {"claude-kiv-1", "claude-kiv-2"});
  accounts.serveGrant("owner/name", "claude-kiv-1");
  // The lookup, creation, password and token of the second bot still succeed; its grant is the
  // first step to fail.
  forge.on("PUT", "/api/v1/repos/owner/name/collaborators/claude-kiv-2",
           StandInServer::reply(403, " {\"message\":\"forbidden\"}\n"));
  RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-1", "--slot", "tovan-slot-2",
                     "--repo", "owner/name", "--save"});
  expectFailure(r, "granting \"claude-kiv-2\" access to owner/name: add collaborator \"claude-kiv-2\" to owner/name: "
                   "HTTP 403: {\"message\":\"forbidden\"}");
  // The table is printed after the last slot, so a failed run shows no token on stdout, not even
  // that of the finished slot. Its token is found in the credentials file instead.
  EXPECT_EQ(r.out, "");
  std::ifstream in(home.file("credentials.json"));
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The first slot was saved as soon as it was done, before work on the second began.
  EXPECT_NE(saved.find("sha1-claude-kiv-1-1"), std::string::npos);
  // The token minted for the failed slot is neither printed nor saved.
  EXPECT_EQ(saved.find("claude-kiv-2"), std::string::npos);
  // Neither the new bot token nor the admin token may slip into the error text.
  EXPECT_EQ(r.err.find("sha1-claude-kiv-2"), std::string::npos);
  EXPECT_EQ(r.err.find(kAdminToken), std::string::npos);
}

TEST_F(ProvisionTest, EachStepsRefusal) {
  const std::string login = "claude-kiv-1";
  // One refusal: the request to intercept, the answer to give and the error line expected. An
  // empty message marks a case whose error ends in the JSON parser's own words, so its prefix is
  // checked instead.
  struct Case {
    std::string method, path;
    StandInResponse answer;
    std::string message;
  };
  // In the order of the flow. Two cases answer with a success status and a body that does not fit:
  // "[1]" is valid JSON but no user object, and {"id":1} is a token answer without its secret.
  std::vector<Case> cases = {
      {"GET", "/api/v1/users/" + login, {500, {}, "oops"}, "checking user \"claude-kiv-1\": GET admin/users returned HTTP 500"},
      {"GET", "/api/v1/users/" + login, {200, {}, "[1]"}, ""},
      {"POST", "/api/v1/admin/users", {422, {}, "\n{\"message\":\"e-mail invalid\"}  "},
       "creating user \"claude-kiv-1\": create user \"claude-kiv-1\": HTTP 422: {\"message\":\"e-mail invalid\"}"},
      {"PATCH", "/api/v1/admin/users/" + login, {403, {}, "no"},
       "setting password for \"claude-kiv-1\": set password for \"claude-kiv-1\": HTTP 403: no"},
      {"POST", "/api/v1/users/" + login + "/tokens", {201, {}, "{\"id\":1}"},
       "generating token for \"claude-kiv-1\": generate token for \"claude-kiv-1\": response missing sha1 field"},
      {"POST", "/api/v1/users/" + login + "/tokens", {201, {}, "nope"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.answer.status));
    forge.clear();
    // A new object for each case, so the login does not exist yet and every run takes the full
    // path through creation. It also registers its handlers again, replacing those that point to
    // the previous round's object.
    FakeAccounts accounts(forge, {login});
    // Has to follow the constructor, which would otherwise put its own handler over this one. The
    // other steps keep their normal answers, so the run gets as far as the step under test.
    forge.on(c.method, c.path, [answer = c.answer](const RecordedRequest&) { return answer; });
    RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "tovan-slot-1"});
    if (!c.message.empty()) {
      expectFailure(r, c.message);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      std::string line = lastErrorLine(r);
      // Either prefix is accepted in both cases; the trace set above tells which case a failure
      // belongs to.
      bool known = line.rfind("checking user \"claude-kiv-1\": parse admin users: ", 0) == 0 ||
                   line.rfind("generating token for \"claude-kiv-1\": parse token response: ", 0) == 0;
      EXPECT_TRUE(known) << line;
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProvisionTest, SecondTokenOfTheSameNameIsRefused) {
  FakeAccounts accounts(forge, {"claude-kiv-1"});
  // The stand-in refuses a token name the user already has; two runs in the
  // same second ask for the same name. Simulate that second by asking twice
  // within one run through two slots mapping to the same login.
  RunResult r = run({"forgejo", "provision", "--operator", "kiv", "--slot", "a-1", "--slot", "b-1"});
  // Both slots end in 1, so they map to claude-kiv-1. The second slot finds the account made by
  // the first, sets a new password and asks for a token again.
  auto tokens = forge.requestsTo("/api/v1/users/claude-kiv-1/tokens");
  ASSERT_EQ(tokens.size(), 2u);
  // If the clock moved on to the next second between the two requests, the names differ and no
  // refusal can be expected, so the test is skipped, not failed.
  if (parseJson(tokens[0].body)->value("name", "") != parseJson(tokens[1].body)->value("name", "")) {
    GTEST_SKIP() << "the two requests fell into different seconds";
  }
  expectFailure(r, "generating token for \"claude-kiv-1\": generate token for \"claude-kiv-1\": HTTP 400: "
                   "{\"message\":\"access token name has been used already\"}");
  // The first slot did get its token, but the failure of the second keeps the table from being
  // printed.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tovan::testing
