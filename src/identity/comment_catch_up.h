// Catching up on a repository's comments. Forgejo sends each webhook once and
// never again, so whoever acts on comments (the relay for its listeners, the
// dispatcher for itself) also asks Forgejo now and then what was written since
// a position it keeps, and treats a webhook as a hint that comes sooner.
//
// Forgejo's repository-wide listing filters on the *updated* time (whole
// seconds), orders by creation then id, holds only plain comments and gives
// at most 50 a page; `page` is always sent so every page is asked for
// explicitly. A round asks from the kept position minus an overlap (a few
// seconds for clocks apart and comments written while the last round ran);
// callers act once per comment id, so what the overlap lists again is
// harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "core/time.h"

namespace tovan {

struct ForgeComment {
  int64_t id = 0;
  int64_t issue = 0;    // the issue or pull request it was written on ("issue_url"'s last segment)
  bool isPull = false;  // written on a pull request ("pull_request_url" set)
  std::string login;    // "user"."login"
  std::string body;
  std::string htmlURL;
  Time created;
  Time updated;
};

// Forgejo's JSON list of comments (a repository's or one issue's).
Result<std::vector<ForgeComment>> readForgeComments(std::string_view json);

// Every page of GET {baseURL}/api/v1/repos/{repo}/issues/comments?since=&page=&limit=50.
// `token` may be empty (a public repository). Errors name the page and carry
// Forgejo's status and answer; the token never appears in them.
Result<std::vector<ForgeComment>> listRepositoryComments(const HttpClient& client, std::string_view baseURL,
                                                         std::string_view token, std::string_view repo,
                                                         Time since);

struct CatchUpRound {
  // Comments written (created) since the position minus the overlap and
  // within the maximum age, in Forgejo's order (oldest first). Comments only
  // edited since are left out: an edit is no new comment, as for webhooks.
  std::vector<ForgeComment> fresh;
  // Written since the position but longer ago than the maximum age (a part
  // that was down for days): to be skipped, each with a line in the log.
  std::vector<ForgeComment> tooOld;
  // The position to keep once every fresh comment has been handled.
  Time nextPosition;
  // False on a first round (no position yet): nothing was listed, history is
  // never replayed.
  bool listed = false;
};

class CommentCatchUp {
 public:
  struct Options {
    std::chrono::seconds overlap{5};
    std::chrono::seconds maxAge{std::chrono::hours(24)};
  };
  // Lists a repository's comments updated at or after `since`.
  using Lister = std::function<Result<std::vector<ForgeComment>>(const std::string& repo, Time since)>;

  CommentCatchUp(Lister lister, Options options);
  // A lister over listRepositoryComments. The client must outlive the catch-up.
  static Lister forgejoLister(const HttpClient& client, std::string baseURL, std::string token);

  const Options& options() const { return options_; }

  // One round for `repo`: with no position, nothing is listed and the next
  // position is `now`; otherwise the comments since position − overlap, and
  // `now` (taken before the listing began) as the next position. A failed
  // listing is an error and the caller keeps its position.
  Result<CatchUpRound> poll(const std::string& repo, const std::optional<Time>& position, Time now) const;

 private:
  Lister lister_;
  Options options_;
};

}  // namespace tovan
