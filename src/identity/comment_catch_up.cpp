// Listing a repository's comments page by page and cutting one catch-up round
// out of them.
#include "identity/comment_catch_up.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/url_escape.h"

namespace tovan {

namespace {

// Also the test for the last page in listRepositoryComments. Were it larger than what the server
// hands out, the first page would look short and the listing would stop there.
constexpr int kPageSize = 50;  // Forgejo's most per page
// A guard against a server that never ends its list: 50,000 comments in one round.
constexpr int kMaxPages = 1000;

// The number at the end of ".../issues/42" (also ".../pulls/42").
int64_t trailingNumber(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view digits = url.substr(slash + 1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Requires the whole last segment to be a number that fits: "42" gives 42, while "42x", an empty
  // segment or an overflow gives 0, the value that means "no number".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return n;
}

// Reads an optional timestamp. Empty text leaves `out` as it was; text that does not parse is an
// error naming the key.
Error readTime(const Json& item, std::string_view key, Time& out) {
  std::string text;
  if (auto err = readField(item, key, text)) return err;
  if (text.empty()) return {};
  auto parsed = Time::parseRFC3339(text);
  if (!parsed) return Error::wrap(fmt::format("\"{}\"", key), parsed.error());
  out = *parsed;
  return {};
}

std::string sinceText(Time since) {
  // Forgejo compares whole seconds; UTC keeps "+" out of the query.
  return Time::fromUnix(since.unixSeconds(), 0, 0).utc().rfc3339();
}

}  // namespace

// Decodes one page. It is all or nothing: a single malformed comment fails the page, so no comment
// is dropped silently.
Result<std::vector<ForgeComment>> readForgeComments(std::string_view json) {
  auto doc = parseJson(json);
  if (!doc) return doc.error();
  if (!doc->is_array()) return Error::make("expected a list of comments");
  std::vector<ForgeComment> out;
  out.reserve(doc->size());
  for (const Json& item : *doc) {
    if (auto err = requireObject(item, "comment", false)) return err;
    ForgeComment c;
    std::string issueURL, pullURL;
    if (auto err = readField(item, "id", c.id)) return err;
    if (auto err = readField(item, "body", c.body)) return err;
    if (auto err = readField(item, "html_url", c.htmlURL)) return err;
    if (auto err = readField(item, "issue_url", issueURL)) return err;
    if (auto err = readField(item, "pull_request_url", pullURL)) return err;
    if (auto err = readTime(item, "created_at", c.created)) return err;
    if (auto err = readTime(item, "updated_at", c.updated)) return err;
    // A missing or null user is accepted and leaves the login empty; a user of another type is an
    // error.
    if (auto it = item.find("user"); it != item.end() && !it->is_null()) {
      if (auto err = requireObject(*it, "user", false)) return err;
      if (auto err = readField(*it, "login", c.login)) return err;
    }
    // A comment counts as one on a pull request exactly when the server gives a pull request URL.
    c.isPull = !pullURL.empty();
    c.issue = trailingNumber(c.isPull ? pullURL : issueURL);
    // Falls back to the issue URL when the pull request URL does not end in a number. If neither
    // does, the issue stays 0.
    if (c.issue == 0) c.issue = trailingNumber(issueURL);
    out.push_back(std::move(c));
  }
  return out;
}

// Reads page after page until a short one and returns the comments in the server's order, each id
// once. `baseURL` is joined as it is, so it must come without a trailing slash.
Result<std::vector<ForgeComment>> listRepositoryComments(const HttpClient& client, std::string_view baseURL,
                                                         std::string_view token, std::string_view repo,
                                                         Time since) {
  // Computed once, so that all pages are cut from a list with the same filter.
  const std::string since3339 = sinceText(since);
  std::vector<ForgeComment> all;
  std::set<int64_t> seen;
  for (int page = 1; page <= kMaxPages; ++page) {
    HttpRequest request;
    request.url = fmt::format("{}/api/v1/repos/{}/issues/comments?{}", baseURL, repo,
                              encodeQuery({{"limit", {std::to_string(kPageSize)}},
                                           {"page", {std::to_string(page)}},
                                           {"since", {since3339}}}));
    // Without a token no Authorization header is sent at all and the request is anonymous.
    if (!token.empty()) request.headers = {{"Authorization", "token " + std::string(token)}};
    const std::string step = fmt::format("listing the comments of {} since {} (page {})", repo, since3339, page);
    auto response = client.send(request);
    if (!response) return Error::wrap(step, response.error());
    if (response->status != 200) {
      return Error::wrap(step, Error::make(fmt::format("Forgejo returned HTTP {}: {}", response->status,
                                                       trimSpace(response->body))));
    }
    auto comments = readForgeComments(response->body);
    if (!comments) return Error::wrap(step + ": parsing response", comments.error());
    // Counted before duplicates are removed. Counting afterwards could make a full page look short
    // and end the listing too early.
    const size_t got = comments->size();
    // A comment edited while the pages were read can move into the filter and
    // shift the rest by one: the same comment may then stand on two pages.
    for (auto& c : *comments) {
      if (seen.insert(c.id).second) all.push_back(std::move(c));
    }
    // A page that is not full is the last. With 100 comments, pages 1 and 2 are full and the empty
    // page 3 ends the loop.
    if (got < static_cast<size_t>(kPageSize)) return all;
  }
  // Reached when page 1000 is still full. The comments read so far are given up for an error, so
  // the caller never takes a partial list for a complete one.
  return Error::make(fmt::format("listing the comments of {} since {}: more than {} pages", repo, since3339,
                                 kMaxPages));
}

CommentCatchUp::CommentCatchUp(Lister lister, Options options)
    : lister_(std::move(lister)), options_(options) {}

CommentCatchUp::Lister CommentCatchUp::forgejoLister(const HttpClient& client, std::string baseURL,
                                                     std::string token) {
  // The client is captured by reference and must outlive the returned lister; the base URL and the
  // token are moved in and belong to it.
  return [&client, baseURL = std::move(baseURL), token = std::move(token)](const std::string& repo, Time since) {
    return listRepositoryComments(client, baseURL, token, repo, since);
  };
}

// Keeps no state between rounds: the caller stores nextPosition and passes it in as `position`
// next time. After an error there is no new position, so the old one stays in use and the same
// span is listed again.
Result<CatchUpRound> CommentCatchUp::poll(const std::string& repo, const std::optional<Time>& position,
                                          Time now) const {
  CatchUpRound round;
  // `now` was taken before the listing starts, so a comment written while the pages are read falls
  // into the next round.
  round.nextPosition = now;
  // Without a position this is the first round: it only sets the starting point and lists nothing,
  // so the existing comments are not replayed. `listed` is not set to true.
  if (!position) return round;
  // Starts earlier than the position by the overlap: position 1000 with an overlap of 60 seconds
  // lists from 940. Comments in that stretch can appear in two rounds, so a caller has to
  // recognise their ids.
  const Time since = Time::fromUnix(position->unixSeconds() - options_.overlap.count(), position->nanos(), 0).utc();
  auto comments = lister_(repo, since);
  if (!comments) return comments.error();
  round.listed = true;
  const int64_t oldest = now.unixSeconds() - options_.maxAge.count();
  for (auto& c : *comments) {
    // Whole seconds, as Forgejo compares: a comment of the overlap's first
    // second is listed again rather than missed.
    if (c.created.unixSeconds() < since.unixSeconds()) continue;  // an older comment edited since
    // The limit itself is still fresh: with now 10000 and a maximum age of 3600 the limit is 6400,
    // so a comment of 6400 is fresh and one of 6399 too old. Old ones are handed over separately,
    // not discarded.
    if (c.created.unixSeconds() < oldest) {
      round.tooOld.push_back(std::move(c));
    } else {
      round.fresh.push_back(std::move(c));
    }
  }
  return round;
}

}  // namespace tovan
