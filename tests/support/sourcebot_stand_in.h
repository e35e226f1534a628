// SourcebotStandIn: an HTTPS stand-in for a Sourcebot server on loopback that
// accepts only what the real one accepts: the API key in
// "X-Sourcebot-Api-Key" (or "Authorization: Bearer"), a search body with a
// string "query" and a numeric "matches" (unknown keys are dropped, as the
// real server's schema strips them), and repository pages of at most 100
// ("perPage", default 30). Refusals carry the real server's JSON error shape.
//
//   SourcebotStandIn sourcebot("key-1");
//   sourcebot.setRepos(Json::array({...}));
//   sourcebot.setSearchAnswer(Json{{"files", ...}, ...});
//   sourcebot.start();
//   ... run `tovan codesearch ... --host <sourcebot.hostPort()>` ...
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/stand_in_server.h"

namespace tovan::testing {

class SourcebotStandIn {
 public:
  explicit SourcebotStandIn(std::string apiKey);

  // The whole repository list, served a page at a time.
  void setRepos(Json repos);
  // What an accepted search answers (ignoring the requested counts, as the
  // real server ignores keys it does not know).
  void setSearchAnswer(Json answer);

  void start() { server_.start(); }
  std::string hostPort() const { return server_.hostPort(); }
  StandInServer& server() { return server_; }

  // The search bodies accepted so far, as the server read them (unknown keys
  // already dropped).
  std::vector<Json> acceptedSearches() const;

 private:
  StandInResponse authorize(const RecordedRequest& request) const;
  StandInResponse search(const RecordedRequest& request);
  StandInResponse listRepos(const RecordedRequest& request) const;

  std::string apiKey_;
  StandInServer server_;
  mutable std::mutex mu_;
  Json repos_ = Json::array();
  Json searchAnswer_ = Json::object();
  std::vector<Json> accepted_;
};

}  // namespace tovan::testing
