// The stateful stand-in of Forgejo's comment listings and comment creation.
#include "forge_comments.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/json.h"

namespace tovan::testing {

namespace {

// Answers issue-comment requests out of one sorted in-memory list. A single handler, registered
// for GET and POST, splits the path and hands the request to list() or post(). post() turns the
// token into a login and stores through add(), which tests also call directly, so ids and order
// come about the same way for both. Readers filter a copy taken by all(). The mutex is not
// recursive, so code that holds it must not call add(), all() or anything built on them.
constexpr std::string_view kReposPrefix = "/api/v1/repos/";

// The value of `name` in a raw query ("" when absent), '+' and %XX decoded.
std::string queryValue(const std::string& query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string out;
      const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          // Reached when two characters follow the '%'; a shorter tail is copied as it stands. For
          // "%2B" the two digits give 43, which is '+', and i skips past them.
          int v = 0;
          std::from_chars(raw.data() + i + 1, raw.data() + i + 3, v, 16);
          out += static_cast<char>(v);
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    start = end + 1;
  }
  return {};
}

// The whole text must be a number: "12" passes, "12x" and "" do not. `out` may be written even on
// failure, so callers test the result first.
bool parseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

StandInResponse jsonAnswer(int status, std::string body) {
  return {status, {{"Content-Type", "application/json;charset=utf-8"}}, std::move(body) + "\n"};
}

StandInResponse forgejoError(int status, const std::string& message) {
  Json doc = {{"message", message}, {"url", "https://forgejo.example/api/swagger"}};
  return jsonAnswer(status, toJson(doc));
}

}  // namespace

ForgeComments::ForgeComments(StandInServer& server) : server_(server) {
  auto route = [this](const RecordedRequest& request) -> StandInResponse {
    // {owner}/{repo}/issues/comments or {owner}/{repo}/issues/{n}/comments
    const std::string rest = request.path.substr(kReposPrefix.size());
    // Empty pieces are kept, so a trailing slash after "o/r/issues/7/comments" makes a sixth part
    // and the request ends in the 404.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    const StandInResponse notFound{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
    if (parts.size() < 4 || parts[2] != "issues") return notFound;
    const std::string repo = parts[0] + "/" + parts[1];
    if (parts.size() == 4 && parts[3] == "comments" && request.method == "GET") {
      return list(request, repo, std::nullopt);
    }
    int64_t issue = 0;
    if (parts.size() == 5 && parts[4] == "comments" && parseInt(parts[3], issue)) {
      if (request.method == "GET") return list(request, repo, issue);
      if (request.method == "POST") return post(request, repo, issue);
    }
    return notFound;
  };
  server_.onPrefix("GET", std::string(kReposPrefix), route);
  server_.onPrefix("POST", std::string(kReposPrefix), route);
}

void ForgeComments::addToken(const std::string& token, const std::string& login) {
  std::lock_guard lock(mu_);
  logins_[token] = login;
}

// Call this before adding the comments: add() copies the mark into each one, and those already
// stored keep the kind they had.
void ForgeComments::markPullRequest(const std::string& repo, int64_t number) {
  std::lock_guard lock(mu_);
  pulls_.insert({repo, number});
}

// Ids rise from 1001 in the order of calls, whatever `at` says: a second comment with an earlier
// time gets 1002 and still stands before 1001.
int64_t ForgeComments::add(const std::string& repo, int64_t issue, const std::string& login,
                           const std::string& body, std::optional<Time> at) {
  std::lock_guard lock(mu_);
  StoredComment c;
  c.id = nextId_++;
  c.repo = repo;
  c.issue = issue;
  c.isPull = pulls_.count({repo, issue}) != 0;
  c.login = login;
  c.body = body;
  c.created = c.updated = (at ? *at : Time::now()).utc();
  comments_.push_back(c);
  // Forgejo orders by creation, then id: a comment given an earlier time
  // stands before those created after it.
  std::stable_sort(comments_.begin(), comments_.end(), [](const StoredComment& a, const StoredComment& b) {
    if (a.created.unixSeconds() != b.created.unixSeconds()) return a.created.unixSeconds() < b.created.unixSeconds();
    return a.id < b.id;
  });
  return c.id;
}

// Leaves `created` alone, so the list needs no new sort: an edited comment keeps its place but can
// match a later `since`. An unknown id changes nothing.
void ForgeComments::edit(int64_t id, const std::string& body, std::optional<Time> at) {
  std::lock_guard lock(mu_);
  for (auto& c : comments_) {
    if (c.id == id) {
      c.body = body;
      c.updated = (at ? *at : Time::now()).utc();
    }
  }
}

std::vector<StoredComment> ForgeComments::all() const {
  std::lock_guard lock(mu_);
  return comments_;
}

std::vector<StoredComment> ForgeComments::onIssue(const std::string& repo, int64_t issue) const {
  std::vector<StoredComment> out;
  for (auto& c : all()) {
    if (c.repo == repo && c.issue == issue) out.push_back(c);
  }
  return out;
}

std::vector<StoredComment> ForgeComments::containing(const std::string& repo, int64_t issue,
                                                     const std::string& text) const {
  std::vector<StoredComment> out;
  for (auto& c : onIssue(repo, issue)) {
    if (c.body.find(text) != std::string::npos) out.push_back(c);
  }
  return out;
}

std::string ForgeComments::toJson(const StoredComment& c) const {
  const std::string html = fmt::format("{}/{}/{}/{}", server_.baseURL(), c.repo, c.isPull ? "pulls" : "issues", c.issue);
  Json doc = {
      {"id", c.id},
      {"html_url", html + "#issuecomment-" + std::to_string(c.id)},
      {"pull_request_url", c.isPull ? html : ""},
      {"issue_url", c.isPull ? "" : html},
      {"user", {{"id", 1}, {"login", c.login}, {"login_name", ""}, {"full_name", ""}}},
      {"original_author", ""},
      {"original_author_id", 0},
      {"body", c.body},
      {"assets", Json::array()},
      {"created_at", c.created.rfc3339()},
      {"updated_at", c.updated.rfc3339()},
  };
  // The qualification is needed: inside the class the plain name finds this member, not the
  // function that takes a Json.
  return tovan::toJson(doc);
}

StandInResponse ForgeComments::list(const RecordedRequest& request, const std::string& repo,
                                    std::optional<int64_t> issue) const {
  std::optional<int64_t> since, before;
  // Pairing each name with a pointer to its bound lets one loop fill both. An empty value counts
  // as absent.
  for (auto [name, bound] : {std::pair{"since", &since}, std::pair{"before", &before}}) {
    const std::string text = queryValue(request.query, name);
    if (text.empty()) continue;
    auto t = Time::parseRFC3339(text);
    if (!t) return forgejoError(422, fmt::format("invalid {}: {}", name, text));
    *bound = t->unixSeconds();
  }
  int64_t page = 1, limit = 30;
  if (!issue) {
    // Forgejo reads page and limit leniently: junk is the default, a page
    // below 1 the first, a limit above 50 is 50.
    int64_t v = 0;
    if (parseInt(queryValue(request.query, "page"), v) && v > 0) page = v;
    if (parseInt(queryValue(request.query, "limit"), v) && v > 0) limit = std::min<int64_t>(v, 50);
  }
  std::vector<StoredComment> matches;
  for (const auto& c : all()) {
    if (c.repo != repo || (issue && c.issue != *issue)) continue;
    // `since` includes its own second and `before` does not: with 100 and 200, updated seconds 100
    // to 199 match.
    if (since && c.updated.unixSeconds() < *since) continue;
    if (before && c.updated.unixSeconds() >= *before) continue;
    matches.push_back(c);
  }
  std::string body = "[";
  // With 35 matches, page 2 and limit 30, first is 30 and last is min(35, 60) = 35, so five
  // comments are sent. On page 3 first is 60, the loop does not run and the answer is an empty
  // array.
  size_t first = issue ? 0 : static_cast<size_t>((page - 1) * limit);
  size_t last = issue ? matches.size() : std::min(matches.size(), first + static_cast<size_t>(limit));
  for (size_t i = first; i < last; ++i) {
    if (i != first) body += ",";
    body += toJson(matches[i]);
  }
  body += "]";
  auto answer = jsonAnswer(200, body);
  if (!issue) answer.headers.push_back({"X-Total-Count", std::to_string(matches.size())});
  return answer;
}

StandInResponse ForgeComments::post(const RecordedRequest& request, const std::string& repo, int64_t issue) {
  std::string auth = request.header("Authorization");
  std::string login;
  {
    // Released at the end of this block, before add() locks the same mutex.
    std::lock_guard lock(mu_);
    for (const char* scheme : {"token ", "Bearer ", "bearer "}) {
      if (auth.rfind(scheme, 0) == 0) {
        auto it = logins_.find(auth.substr(std::string_view(scheme).size()));
        if (it != logins_.end()) login = it->second;
      }
    }
  }
  // Comes before the body is parsed, so a request with both an unknown token and a bad body gets
  // 401, not 422.
  if (login.empty()) return forgejoError(401, "token is required");
  auto doc = parseJson(request.body);
  std::string body;
  if (!doc || !doc->is_object() || readField(*doc, "body", body) || body.empty()) {
    return forgejoError(422, "[Body]: Required");
  }
  const int64_t id = add(repo, issue, login, body);
  // add() returns just the id, so the stored comment is looked up again. Comments are never
  // removed, so the loop finds it.
  for (const auto& c : all()) {
    if (c.id == id) return jsonAnswer(201, toJson(c));
  }
  return forgejoError(500, "lost");
}

}  // namespace tovan::testing
