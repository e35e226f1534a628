// Requests to Sourcebot and the reading of its answers (see sourcebot.h).
#include "codesearch/sourcebot.h"

#include <utility>

#include <fmt/format.h>

#include "core/file.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/tunable.h"

namespace tovan::codesearch {

namespace {

// Sourcebot serves its repository list in pages of at most this many.
constexpr int kReposPerPage = 100;
// A bound on the pages read, so that no server can keep the command looping.
constexpr int kMaxRepoPages = 10000;

// The element at `key` when it is present and not null, else nullptr.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An array at `key` (absent or null: none), each element checked by `read`.
template <class T, class Read>
Error readArray(const Json& obj, std::string_view key, std::string_view what, std::vector<T>& out, Read read) {
  const Json* value = member(obj, key);
  if (value == nullptr) return {};
  if (!value->is_array()) {
    return Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type []{}", jsonTypeName(*value),
                                   key, what));
  }
  for (const Json& element : *value) {
    // Value-initialized for each element, so fields that are missing keep their defaults and
    // nothing carries over from the element before.
    T item{};
    // Elements read earlier are already in out at this point; callers pass the error up and drop
    // the partly filled record.
    if (auto err = read(element, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

// "<key>"."lineNumber" of a position record.
Error readLineNumber(const Json& obj, std::string_view key, int64_t& out) {
  const Json* position = member(obj, key);
  if (position == nullptr) return {};
  if (auto err = requireObject(*position, "sourcebot.position")) return err;
  return readField(*position, "lineNumber", out);
}

Error readRepo(const Json& value, SourcebotRepo& repo) {
  if (auto err = requireObject(value, "codesearch.sourcebotRepo")) return err;
  // The braced list runs the reads from left to right before the loop starts. A failure therefore
  // does not stop the later reads, and the first one in this order is reported.
  for (auto err : {readField(value, "repoId", repo.repoID), readField(value, "repoName", repo.repoName),
                   readField(value, "repoDisplayName", repo.repoDisplayName),
                   readField(value, "codeHostType", repo.codeHostType), readField(value, "webUrl", repo.webURL),
                   readField(value, "indexedAt", repo.indexedAt)}) {
    if (err) return err;
  }
  return {};
}

Error readChunk(const Json& value, SourcebotChunk& chunk) {
  if (auto err = requireObject(value, "codesearch.sourcebotChunk")) return err;
  if (auto err = readField(value, "content", chunk.content)) return err;
  if (auto err = readLineNumber(value, "contentStart", chunk.contentStartLine)) return err;
  // Of each range just the start line is kept, so matchStarts holds one number per range in the
  // server's order.
  return readArray(value, "matchRanges", "sourcebot.range", chunk.matchStarts, [](const Json& range, int64_t& line) {
    if (auto err = requireObject(range, "sourcebot.range")) return err;
    return readLineNumber(range, "start", line);
  });
}

Error readFileRecord(const Json& value, SourcebotFile& file) {
  if (auto err = requireObject(value, "codesearch.sourcebotFile")) return err;
  if (const Json* name = member(value, "fileName")) {
    if (auto err = requireObject(*name, "sourcebot.fileName")) return err;
    if (auto err = readField(*name, "text", file.fileName)) return err;
  }
  for (auto err : {readField(value, "repository", file.repository), readField(value, "language", file.language),
                   readField(value, "webUrl", file.webURL)}) {
    if (err) return err;
  }
  auto readBranch = [](const Json& element, std::string& branch) -> Error {
    if (!element.is_string() && !element.is_null()) {
      return Error::make(fmt::format("json: cannot unmarshal {} into field \"branches\" of type string",
                                     jsonTypeName(element)));
    }
    // A null branch name is tolerated and stays in the list as an empty string.
    if (element.is_string()) branch = element.get<std::string>();
    return {};
  };
  if (auto err = readArray(value, "branches", "string", file.branches, readBranch)) return err;
  return readArray(value, "chunks", "codesearch.sourcebotChunk", file.chunks, readChunk);
}

// Sends the request with the API key and returns the body of an answer
// below 300; a refusal carries the status and the trimmed answer.
Result<std::string> exchange(HttpRequest request, const std::string& token) {
  // The request is taken by value, so the key is added to this function's own object. Callers set
  // their other headers beforehand and never handle the key header themselves.
  request.headers.insert(request.headers.begin(), HttpHeader{"X-Sourcebot-Api-Key", token, true});
  HttpClient client(sourcebotTimeout());
  auto response = client.send(request);
  if (!response) return response.error();
  // A redirect status that reaches this point is an error as well, not just 4xx and 5xx.
  if (response->status >= 300) {
    return Error::make(fmt::format("Sourcebot returned HTTP {}: {}", response->status, trimSpace(response->body)));
  }
  // The explicit move is needed because body is a member of a local result, which return would
  // otherwise copy.
  return std::move(response->body);
}

}  // namespace

std::chrono::milliseconds sourcebotTimeout() {
  // exchange builds a client with this value for each request, so a repository list of several
  // pages is not held to one shared timeout.
  return tunableDuration("sourcebot_timeout", std::chrono::seconds(15));
}

// The host goes in without a scheme or trailing slash; callers append paths that start with "/".
std::string sourcebotBaseURL(std::string_view host) { return "https://" + std::string(host); }

Result<std::string> resolveSourcebotToken() {
  // An empty variable counts as unset. A set one wins over the file and is used exactly as given,
  // without trimming.
  if (std::string token = getEnv("SOURCEBOT_TOKEN"); !token.empty()) return token;
  if (std::string home = getEnv("HOME"); !home.empty()) {
    auto content = readFile(home + "/.config/tovan/sourcebot-token");
    // An unreadable file and one with nothing but whitespace both lead to the general error below.
    // Trimming lets the file end in a line feed.
    if (content) {
      std::string token(trimSpace(*content));
      if (!token.empty()) return token;
    }
  }
  return Error::make("no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/tovan/sourcebot-token");
}

std::string repoFilterQuery(std::string_view query, const std::vector<std::string>& repos) {
  if (repos.empty()) return std::string(query);
  std::string names;
  for (size_t i = 0; i < repos.size(); ++i) {
    if (i > 0) names += '|';
    for (char c : repos[i]) {
      // Names are literal text inside a regular expression, so metacharacters get a backslash:
      // acme/site.io becomes acme/site\.io and its dot matches just a dot.
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) names += '\\';
      names += c;
    }
  }
  // The anchors demand the whole name, so acme/widgets does not also select acme/widgets-old.
  // Several names need the parentheses because "|" binds loosest: ^a|b$ would accept anything
  // starting with a or ending with b, while ^(a|b)$ accepts the two names.
  std::string filter = repos.size() == 1 ? "repo:^" + names + "$" : "repo:^(" + names + ")$";
  if (query.empty()) return filter;
  return filter + " " + std::string(query);
}

std::string searchRequestBody(const SearchParams& params) {
  OrderedJson body;
  body["query"] = repoFilterQuery(params.query, params.repos);
  // The count is sent in every request, with 0 standing for kDefaultMatches. The two fields below
  // are left out when 0, which leaves the choice to the server.
  body["matches"] = params.matches != 0 ? params.matches : kDefaultMatches;
  if (params.contextLines != 0) body["contextLines"] = params.contextLines;
  if (params.maxFileCount != 0) body["maxFileCount"] = params.maxFileCount;
  return toJson(body);
}

Result<std::vector<SourcebotRepo>> decodeRepos(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  return readList<SourcebotRepo>(*parsed, "[]codesearch.sourcebotRepo", readRepo);
}

Result<SourcebotSearchResponse> decodeSearchResponse(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  const Json& value = *parsed;
  SourcebotSearchResponse response;
  if (auto err = requireObject(value, "codesearch.sourcebotSearchResponse")) return err;
  // A null body that gets past requireObject is an empty answer, with no files and the counts at
  // their defaults.
  if (value.is_null()) return response;
  if (auto err = readArray(value, "files", "codesearch.sourcebotFile", response.files, readFileRecord)) return err;
  if (auto err = readField(value, "isSearchExhaustive", response.isSearchExhaustive)) return err;
  // Statistics are optional; without them the counts keep their initial values.
  if (const Json* stats = member(value, "stats")) {
    if (auto err = requireObject(*stats, "codesearch.sourcebotStats")) return err;
    for (auto err : {readField(*stats, "totalMatchCount", response.totalMatchCount),
                     readField(*stats, "actualMatchCount", response.actualMatchCount),
                     readField(*stats, "fileCount", response.fileCount),
                     readField(*stats, "duration", response.duration)}) {
      if (err) return err;
    }
  }
  return response;
}

Result<std::vector<SourcebotRepo>> sourcebotListRepos(std::string_view baseURL, const std::string& token) {
  // A server that pages the list gives at most kReposPerPage at a time; one
  // that ignores paging gives the same whole list for every page.
  std::vector<SourcebotRepo> all;
  std::string previousBody;
  // With 250 repositories the pages hold 100, 100 and 50, and the short third page ends the loop.
  // With exactly 200, an empty third page does.
  for (int page = 1; page <= kMaxRepoPages; ++page) {
    HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("{}/api/repos?page={}&perPage={}", baseURL, page, kReposPerPage);
    auto body = exchange(std::move(request), token);
    // A failure on a later page discards the pages already gathered, so callers get a complete
    // answer or an error.
    if (!body) return body.error();
    // Compared before decoding, so a repeated list is not appended twice. A server that ignores
    // paging and has 150 repositories fills page 1 past the short-page test below, and its
    // identical page 2 stops the loop here.
    if (page > 1 && *body == previousBody) break;
    auto repos = decodeRepos(*body);
    if (!repos) return Error::wrap("parsing response", repos.error());
    const size_t count = repos->size();
    all.insert(all.end(), std::make_move_iterator(repos->begin()), std::make_move_iterator(repos->end()));
    if (count < static_cast<size_t>(kReposPerPage)) break;
    // Moved last, once the body has been compared and decoded.
    previousBody = std::move(*body);
  }
  return all;
}

Result<SourcebotSearchResponse> sourcebotSearch(std::string_view baseURL, const std::string& token,
                                                const SearchParams& params) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(baseURL) + "/api/search";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = searchRequestBody(params);
  // The request is moved away here, so its headers and body must be complete before this call.
  auto body = exchange(std::move(request), token);
  if (!body) return body.error();
  auto response = decodeSearchResponse(*body);
  // The prefix separates an unreadable answer from a failed exchange, whose error is returned
  // unchanged above.
  if (!response) return Error::wrap("parsing response", response.error());
  return response;
}

}  // namespace tovan::codesearch
