// Repository inference: "owner/name" from the URL of the origin remote, in
// the https, ssh:// and scp-like (user@host:owner/name) forms.
#include "identity/git_remote.h"

#include <cstdio>

#include "core/process.h"
#include "core/quote.h"

namespace tovan {

namespace {

// Plain comparisons do not depend on the locale, and bytes above 127 need no cast as they would
// with std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII white space only: a remote URL is ASCII.
std::string_view trimASCIISpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> repoFromRemoteURL(std::string_view remoteURL) {
  std::string_view url = trimASCIISpace(remoteURL);
  // "git clone ." records "/path/."; a trailing "/" or "/." names the same
  // directory.
  while (url.size() > 1 && (url.ends_with("/") || url.ends_with("/."))) url.remove_suffix(url.ends_with("/") ? 1 : 2);
  // This has to follow the loop above: in "/srv/tovan.git/" the suffix is at the end only once the
  // slash is gone.
  if (url.size() >= 4 && url.substr(url.size() - 4) == ".git") url.remove_suffix(4);

  const size_t lastSlash = url.rfind('/');
  // A bare "tovan" or "host:tovan" ends up here, as there is no slash to part an owner from a
  // name.
  if (lastSlash == std::string_view::npos) {
    return Error::make("cannot parse repo from remote URL " + quote(url));
  }
  const std::string_view name = url.substr(lastSlash + 1);
  const std::string_view beforeName = url.substr(0, lastSlash);

  // scp-like form: user@host:owner/name
  if (beforeName.find(':') != std::string_view::npos && beforeName.find('/') == std::string_view::npos) {
    const std::string_view owner = beforeName.substr(beforeName.rfind(':') + 1);
    return std::string(owner) + "/" + std::string(name);
  }

  // URL forms (https://host/owner/name, ssh://git@host:port/owner/name, deeper
  // paths): the last two path segments.
  const size_t ownerSlash = beforeName.rfind('/');
  // Without a second slash, as in plain "owner/name", all of beforeName is the owner.
  const std::string_view owner =
      ownerSlash == std::string_view::npos ? beforeName : beforeName.substr(ownerSlash + 1);
  return std::string(owner) + "/" + std::string(name);
}

Result<std::string> originRemoteURL() {
  ProcessResult result = runProcess({"git", "remote", "get-url", "origin"});
  if (result.error) return Error::wrap("git remote get-url origin", result.error);
  return std::string(trimASCIISpace(result.out));
}

bool isLocalPathRemote(std::string_view remoteURL) {
  const std::string_view url = trimASCIISpace(remoteURL);
  // Needed before url[0] is read. An empty text has no colon either, so without this line the last
  // test would call it a local path.
  if (url.empty()) return false;
  // The URL and scp-like forms both contain a colon, so text without one, such as "work/tovan", is
  // taken for a relative path.
  return url.substr(0, 7) == "file://" || url[0] == '/' || url[0] == '.' || url[0] == '~' ||
         url.find(':') == std::string_view::npos;
}

Result<std::string> repoFromGitRemote() {
  auto url = originRemoteURL();
  if (!url) return url.error();
  return repoFromRemoteURL(*url);
}

Result<RemoteRepository> repoFromGitRemoteWarning() {
  auto url = originRemoteURL();
  if (!url) return url.error();
  auto repo = repoFromRemoteURL(*url);
  if (!repo) return repo.error();
  // Worked out while url still holds its text, because the return statement moves that text away.
  // A local path is still a success; it only adds the warning.
  const bool localPath = isLocalPathRemote(*url);
  if (localPath) {
    std::fprintf(stderr,
                 "warning: repository %s taken from the last two parts of git remote origin %s, a local path; if "
                 "Forgejo does not know it, give --repo owner/name or set TOVAN_REPO\n",
                 repo->c_str(), quote(*url).c_str());
  }
  return RemoteRepository{std::move(*repo), std::move(*url), localPath};
}

}  // namespace tovan
