// Shared fixtures of the dispatcher tests: stand-in slot listeners, a
// stand-in Forgejo that records comments, a log capture and a builder for
// Dispatchers wired to them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::dispatcher::test {

using tovan::testing::RecordedRequest;
using tovan::testing::StandInResponse;
using tovan::testing::StandInServer;

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `text`.
  int count(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  // Waits until a line contains `text`; false after `timeout`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!has(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A slot's wakeup listener: "/healthz" reports `name` unless told otherwise,
// "/wakeup" accepts with 200.
class StandInSlot {
 public:
  explicit StandInSlot(std::string name) : name_(std::move(name)) {
    answerHealth(200, R"({"slot":")" + name_ + R"("})");
    answerWakeup(200, "");
    server.start();
  }

  void answerHealth(int status, std::string body) {
    server.on("GET", "/healthz", StandInServer::reply(status, std::move(body)));
  }
  void answerWakeup(int status, std::string body) {
    server.on("POST", "/wakeup", StandInServer::reply(status, std::move(body)));
  }
  void hangHealth() { server.on("GET", "/healthz", server.hang()); }
  // Holds "/wakeup" until server.release(), then answers `after`.
  void hangWakeup(StandInResponse after = {503, {}, "released\n"}) {
    server.on("POST", "/wakeup", server.hang(std::move(after)));
  }

  SlotConfig config(std::string token = "") const { return SlotConfig{name_, server.baseURL(), std::move(token)}; }
  const std::string& name() const { return name_; }

  std::vector<RecordedRequest> wakeups() const { return server.requestsTo("/wakeup"); }
  std::vector<RecordedRequest> healthChecks() const { return server.requestsTo("/healthz"); }
  // The JSON bodies posted to "/wakeup".
  std::vector<Json> messages() const {
    std::vector<Json> out;
    for (const auto& r : wakeups()) out.push_back(Json::parse(r.body));
    return out;
  }

  StandInServer server;

 private:
  std::string name_;
};

// A slot whose listener is down.
inline SlotConfig downSlot(const std::string& name, std::string token = "") {
  return SlotConfig{name, "http://127.0.0.1:" + std::to_string(tovan::testing::unusedPort()), std::move(token)};
}

struct PostedComment {
  std::string repo;
  int64_t issue = 0;
  std::string body;
  std::string token;  // from the Authorization header
};

// Forgejo as far as the dispatcher uses it: posting comments (201 by
// default), listing an issue's comments, a pull request's state and the
// permission endpoint.
class StandInForgejo {
  struct Listed {
    int64_t id;
    std::string login, body;
    Time updated;
  };
  // Declared before the server, so no responder outlives them.
  std::mutex listedMu_;
  std::map<std::string, std::vector<Listed>> listed_;

 public:
  explicit StandInForgejo(tovan::testing::Scheme scheme = tovan::testing::Scheme::Http) : server(scheme) {
    server.start();
  }

  // Accepts comments on these issues of `repo` with `status`.
  void acceptComments(const std::string& repo, std::vector<int64_t> issues, int status = 201) {
    for (int64_t n : issues) {
      server.on("POST", "/api/v1/repos/" + repo + "/issues/" + std::to_string(n) + "/comments",
                StandInServer::reply(status, status < 300 ? R"({"id":1})" : "refused\n"));
    }
  }
  void permission(const std::string& repo, const std::string& user, const std::string& level) {
    server.on("GET", "/api/v1/repos/" + repo + "/collaborators/" + user + "/permission",
              StandInServer::reply(200, R"({"permission":")" + level + R"(","role_name":")" + level + R"("})"));
  }

  // A comment as Forgejo lists it on the issue: GET .../issues/<n>/comments
  // answers every comment of that issue updated at or after "since" (and at
  // or before "before"), as real Forgejo does; it reads no other parameter
  // (no paging) and refuses a time that is not RFC 3339 with 422.
  void listComment(const std::string& repo, int64_t issue, int64_t id, const std::string& login,
                   const std::string& body, Time updated = Time::now()) {
    const std::string path = "/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments";
    {
      std::lock_guard lock(listedMu_);
      listed_[path].push_back(Listed{id, login, body, updated});
    }
    server.on("GET", path, [this, path](const RecordedRequest& r) {
      Time since, before;
      bool hasSince = false, hasBefore = false;
      for (const char* name : {"since", "before"}) {
        std::string value = queryValue(r.query, name);
        if (value.empty()) continue;
        auto t = Time::parseRFC3339(value);
        if (!t) return StandInResponse{422, {}, R"({"message":"invalid )" + std::string(name) + R"("})"};
        (std::string(name) == "since" ? since : before) = *t;
        (std::string(name) == "since" ? hasSince : hasBefore) = true;
      }
      Json list = Json::array();
      std::lock_guard lock(listedMu_);
      for (const auto& c : listed_[path]) {
        if (hasSince && c.updated < since) continue;
        if (hasBefore && before < c.updated) continue;
        list.push_back({{"id", c.id},
                        {"html_url", "https://forge.example/" + std::to_string(c.id)},
                        {"user", {{"id", 7}, {"login", c.login}, {"full_name", ""}}},
                        {"original_author", ""},
                        {"body", c.body},
                        {"assets", Json::array()},
                        {"created_at", c.updated.rfc3339()},
                        {"updated_at", c.updated.rfc3339()}});
      }
      return StandInResponse{200, {{"Content-Type", "application/json"}}, list.dump()};
    });
  }
  // GET .../pulls/<n> answers the pull request in `state` ("open", "closed").
  void pullRequest(const std::string& repo, int64_t number, const std::string& state, bool merged = false) {
    Json pr = {{"id", 100 + number}, {"number", number}, {"state", state}, {"merged", merged}, {"title", "PR"}};
    server.on("GET", "/api/v1/repos/" + repo + "/pulls/" + std::to_string(number),
              StandInServer::reply(200, pr.dump()));
  }
  std::vector<RecordedRequest> commentLists() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == "GET" && r.path.find("/comments") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::vector<PostedComment> comments() const {
    std::vector<PostedComment> out;
    for (const auto& r : server.requests()) {
      if (r.method != "POST" || r.path.find("/comments") == std::string::npos) continue;
      PostedComment c;
      // /api/v1/repos/<owner>/<name>/issues/<n>/comments
      std::string rest = r.path.substr(std::string("/api/v1/repos/").size());
      auto issues = rest.find("/issues/");
      c.repo = rest.substr(0, issues);
      c.issue = std::stoll(rest.substr(issues + 8));
      c.body = Json::parse(r.body).at("body").get<std::string>();
      std::string auth = r.header("Authorization");
      c.token = auth.rfind("token ", 0) == 0 ? auth.substr(6) : auth;
      out.push_back(std::move(c));
    }
    return out;
  }
  size_t permissionChecks() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find("/permission") != std::string::npos;
    return n;
  }

  StandInServer server;

 private:
  static std::string queryValue(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos <= query.size()) {
      size_t end = query.find('&', pos);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(pos, end - pos);
      if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
      pos = end + 1;
    }
    return "";
  }
};

// Lets every commenter command (tests of what a command does).
class AcceptAll : public CommandAuthorizer {
 public:
  Error authorize(const std::string&, const std::string&) override { return {}; }
};

// Takes every event as confirmed (tests of what an event does; the
// confirmation itself is tested against the stand-in Forgejo).
class TrustEveryEvent : public EventConfirmer {
 public:
  Error confirmComment(const WakeupEvent&, const ClaudeCommand&) override { return {}; }
  Error confirmPullRequestClosed(const std::string&, int64_t) override { return {}; }
};

inline constexpr const char* kDefaultToken = "dispatcher-secret-token";

inline std::shared_ptr<HTTPCommenter> commenterFor(const StandInForgejo& forge) {
  return std::make_shared<HTTPCommenter>(forge.server.baseURL(), kDefaultToken,
                                         std::make_shared<HttpClient>(std::chrono::seconds(10)));
}

inline DispatcherConfig configFor(std::vector<SlotConfig> slots, const StandInForgejo& forge,
                                  std::string stateFile = "") {
  DispatcherConfig config;
  config.repo = "o/r";
  config.selfURL = "http://192.0.2.2:18081";
  config.relayURL = "http://relay.invalid";
  config.slots = std::move(slots);
  config.commenter = commenterFor(forge);
  config.stateFile = std::move(stateFile);
  config.authorizer = std::make_shared<AcceptAll>();
  config.confirmer = std::make_shared<TrustEveryEvent>();
  config.slotTimeout = std::chrono::milliseconds(2000);
  return config;
}

inline WakeupEvent commentEvent(int64_t issue, const std::string& comment, const std::string& repo = "o/r",
                                const std::string& user = "alice") {
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = repo;
  evt.issue = issue;
  evt.title = "Issue " + std::to_string(issue);
  evt.user = user;
  evt.comment = comment;
  return evt;
}

inline WakeupEvent matrixEvent(const std::string& text, const std::string& room = "!room:example.org") {
  WakeupEvent evt;
  evt.event = "matrix_message";
  evt.title = "Matrix message from @bob:example.org";
  evt.user = "@bob:example.org";
  evt.comment = text;
  evt.matrixRoomID = room;
  evt.matrixSource = true;
  return evt;
}

// A request as the HTTP server would hand it to a handler.
inline ServerRequest request(std::string method, std::string body = "", std::string remote = "127.0.0.1") {
  ServerRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.remoteAddr = std::move(remote);
  return r;
}

inline std::string headerOf(const ServerResponse& resp, const std::string& name) {
  for (const auto& h : resp.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

inline SlotState slotOf(const Dispatcher& d, const std::string& name) { return d.view()->slots.at(name); }

inline std::vector<QueuedWork> queueOf(const Dispatcher& d) {
  std::vector<QueuedWork> out;
  for (const auto& w : d.view()->queue) out.push_back(*w);
  return out;
}

}  // namespace tovan::dispatcher::test
