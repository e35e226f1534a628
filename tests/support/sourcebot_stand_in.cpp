// The Sourcebot stand-in (see sourcebot_stand_in.h).
#include "support/sourcebot_stand_in.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

namespace tovan::testing {

namespace {

// Answers repository listings and searches over HTTPS. Each route checks the method first, then
// the key through authorize(), and only then hands the request to listRepos() or search(), which
// check their own input and build JSON through the helpers here. Handlers run on the server's
// connection threads while a test may be changing the canned data, so mu_ guards the repositories,
// the search answer and the accepted searches.
StandInResponse jsonAnswer(int status, const Json& body) {
  return StandInResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

StandInResponse refusal(int status, const std::string& errorCode, const std::string& message) {
  return jsonAnswer(status, Json{{"statusCode", status}, {"errorCode", errorCode}, {"message", message}});
}

StandInResponse invalidBody(const std::string& message) { return refusal(400, "INVALID_REQUEST_BODY", message); }

// name=value pairs of a query string (the client sends no escapes).
std::map<std::string, std::string> queryParams(const std::string& query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    // A pair without '=' becomes a name with an empty value, and a repeated name keeps its last
    // value: "page=1&page=2&x" gives page "2" and x "".
    params[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return params;
}

// A positive integer at most `max`, else nullopt.
std::optional<int> positiveInt(const std::string& text, int max) {
  int value = 0;
  // The whole text must be digits that fit an int: "10x" stops before the end, "" and "+5" do not
  // parse, and an overflow sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > max) return std::nullopt;
  return value;
}

}  // namespace

SourcebotStandIn::SourcebotStandIn(std::string apiKey) : apiKey_(std::move(apiKey)), server_(Scheme::Https) {
  server_.on("*", "/api/repos", [this](const RecordedRequest& r) {
    if (r.method != "GET") return refusal(405, "METHOD_NOT_ALLOWED", "method not allowed");
    auto denied = authorize(r);
    // Status 0 is authorize()'s mark for an accepted key and is never sent; any other status is
    // the refusal itself.
    return denied.status != 0 ? denied : listRepos(r);
  });
  server_.on("*", "/api/search", [this](const RecordedRequest& r) {
    if (r.method != "POST") return refusal(405, "METHOD_NOT_ALLOWED", "method not allowed");
    auto denied = authorize(r);
    return denied.status != 0 ? denied : search(r);
  });
}

void SourcebotStandIn::setRepos(Json repos) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_ = std::move(repos);
}

void SourcebotStandIn::setSearchAnswer(Json answer) {
  std::lock_guard<std::mutex> lock(mu_);
  searchAnswer_ = std::move(answer);
}

std::vector<Json> SourcebotStandIn::acceptedSearches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

StandInResponse SourcebotStandIn::authorize(const RecordedRequest& request) const {
  if (request.header("X-Sourcebot-Api-Key") == apiKey_ || request.header("Authorization") == "Bearer " + apiKey_) {
    return StandInResponse{0, {}, ""};
  }
  return refusal(401, "NOT_AUTHENTICATED", "Not authenticated");
}

StandInResponse SourcebotStandIn::search(const RecordedRequest& request) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so it gets a 400
  // like any non-object body.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return invalidBody("Expected object");
  if (!body.contains("query") || !body["query"].is_string()) return invalidBody("query: Required string");
  if (!body.contains("matches") || !body["matches"].is_number()) return invalidBody("matches: Required number");
  for (const char* key : {"contextLines"}) {
    if (body.contains(key) && !body[key].is_number()) return invalidBody(std::string(key) + ": Expected number");
  }
  for (const char* key : {"whole", "isRegexEnabled", "isCaseSensitivityEnabled"}) {
    if (body.contains(key) && !body[key].is_boolean()) return invalidBody(std::string(key) + ": Expected boolean");
  }
  // Only the known keys are copied, so a test comparing accepted searches sees no others.
  Json read = Json::object();
  for (const char* key : {"query", "matches", "contextLines", "whole", "isRegexEnabled", "isCaseSensitivityEnabled"}) {
    if (body.contains(key)) read[key] = body[key];
  }
  // Locked only after every check has passed, so a refused body never reaches accepted_.
  std::lock_guard<std::mutex> lock(mu_);
  accepted_.push_back(read);
  return jsonAnswer(200, searchAnswer_);
}

StandInResponse SourcebotStandIn::listRepos(const RecordedRequest& request) const {
  auto params = queryParams(request.query);
  int page = 1;
  int perPage = 30;
  if (params.count("page")) {
    auto v = positiveInt(params["page"], 1 << 30);
    if (!v) return refusal(400, "INVALID_QUERY_PARAMS", "page: Expected positive integer");
    page = *v;
  }
  if (params.count("perPage")) {
    auto v = positiveInt(params["perPage"], 100);
    if (!v) return refusal(400, "INVALID_QUERY_PARAMS", "perPage: Number must be less than or equal to 100");
    perPage = *v;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Json slice = Json::array();
  // Pages count from 1: page 3 with perPage 30 starts at index 60, so a list of 70 yields the last
  // 10. A page past the end yields an empty array with status 200.
  size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(perPage);
  for (size_t i = first; i < repos_.size() && i < first + static_cast<size_t>(perPage); ++i) slice.push_back(repos_[i]);
  auto answer = jsonAnswer(200, slice);
  // The total is the size of the whole list, not of this page, so a client can tell whether more
  // pages remain.
  answer.headers.push_back({"X-Total-Count", std::to_string(repos_.size())});
  return answer;
}

}  // namespace tovan::testing
