// The relay's catch-up for its listeners: Forgejo sends each webhook once,
// so every registered repository's comments are listed since the position
// the relay keeps (at start and then periodically), and each comment the
// relay never accepted by webhook becomes the event a webhook would have
// made, into the outboxes of those registered for it. A comment is relayed
// once, whichever road brought it (the outbox remembers accepted comments).
// The position advances only once the round's events are journaled.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/http_client.h"
#include "identity/comment_catch_up.h"
#include "relay/outbox.h"
#include "relay/registration_table.h"

namespace tovan::relay {

class RelayMetrics;

struct CatchUpSource {
  std::string forgejoURL;  // base URL, without a trailing "/"
  std::string token;       // read access to the repositories
};

class RelayCatchUp {
 public:
  // The issue's title, for the event ("" when it cannot be had).
  using TitleLookup = std::function<std::string(const std::string& repo, int64_t issue)>;

  // With `metrics`, each comment relayed is counted as received from "catch_up".
  RelayCatchUp(CommentCatchUp catchUp, TitleLookup titles, RegistrationTable& table, Outbox& outbox,
               std::function<int64_t()> clock, RelayMetrics* metrics = nullptr);
  // Over Forgejo's API; the client must outlive the catch-up.
  static std::unique_ptr<RelayCatchUp> overForgejo(const CatchUpSource& source, const HttpClient& client, RegistrationTable& table,
                                  Outbox& outbox, std::function<int64_t()> clock, RelayMetrics* metrics = nullptr);

  // One round over every repository registered now; rounds never overlap.
  void round();

 private:
  // `key`: the repository's name in lower case, under which its position is kept.
  void catchUp(const std::string& key, const std::string& repo);

  CommentCatchUp catchUp_;
  TitleLookup titles_;
  RegistrationTable& table_;
  Outbox& outbox_;
  std::function<int64_t()> clock_;
  RelayMetrics* const metrics_;
  std::mutex roundMu_;
};

}  // namespace tovan::relay
