// The pull-mirror migration call (see mirror_api.h).
#include "forgejo/mirror_api.h"

#include "core/json.h"
#include "core/tunable.h"
#include "forgejo/rest.h"

namespace tovan::forgejo {

// Sends one migration request and reduces the answer to the new repository's web address. The
// request is built first, and a failure there returns before anything is sent. The status is then
// judged before the body is parsed, so an error page that is not JSON still gives the HTTP
// message.
std::chrono::milliseconds mirrorTimeout() { return tunableDuration("mirror_timeout", std::chrono::seconds(30)); }

std::string mirrorNameFromURL(const std::string& url) {
  std::string rest = url;
  // The length test comes first because size() - 4 would wrap around for shorter text. Only one
  // suffix goes: "a/x.git.git" gives "x.git".
  if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".git") == 0) rest.resize(rest.size() - 4);
  auto slash = rest.rfind('/');
  return slash == std::string::npos ? rest : rest.substr(slash + 1);
}

Result<MigrateRepoResponse> forgejoMirrorRepo(const MirrorRequest& request) {
  OrderedJson body = {{"clone_addr", request.remoteURL}, {"repo_name", request.repoName},
                      {"repo_owner", request.owner},     {"mirror", request.mirror},
                      {"mirror_interval", request.interval}, {"private", request.makePrivate}};
  auto post = newPostRequest(apiURL(request.baseURL, "repos/migrate"), request.token, toJson(body));
  if (!post) return post.error();
  auto response = sendRequest(*post, mirrorTimeout());
  if (!response) return response.error();
  // Tested before the general branch, which would also catch 409.
  if (response->status == 409) return Error::make("repository already exists on Forgejo");
  if (response->status >= 300) return refusal(response->status, response->body);
  auto value = parseJson(response->body);
  MigrateRepoResponse answer;
  Error err = value ? requireObject(*value, "repository") : value.error();
  // A value that passes requireObject without being an object is not read, and the address stays
  // empty.
  if (!err && value->is_object()) err = readField(*value, "html_url", answer.htmlURL);
  if (err) return Error::wrap("parsing response", err);
  return answer;
}

}  // namespace tovan::forgejo
