// Checks of files and settings on this host (see local_checks.h).
#include "doctor/local_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/file.h"
#include "core/settings.h"
#include "core/text.h"
#include "identity/fleet_secret.h"
#include "identity/tokens.h"

namespace tovan::doctor {

namespace {

// Cuts the text at the last slash without asking the file system: "/var/lib/state.json" gives
// "/var/lib", "/state.json" gives "/", and a bare "state.json" gives "." for the current
// directory.
std::string parentDirectory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The host of a "--host"-style value (a name and an optional port).
std::string hostWithoutPort(std::string host) {
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port: "[::1]:3000"
  // gives "::1". Without a closing bracket the text is returned as it is.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  if (auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  return host;
}

}  // namespace

// Writes exactly one line to the report and returns at the first problem, so the order decides
// which one is named. A value comes back only along with a pass; callers can take nullopt as
// already reported.
std::optional<std::string> checkSecretFile(Report& report, const std::string& subject, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by the type, mode and owner of the file it
  // leads to.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      report.fail(subject, path + " is missing",
                  fmt::format("create it with the secret alone in it: install -m 0600 /dev/null {} and fill it", path));
    } else {
      report.fail(subject, fmt::format("{} cannot be read: {}", path, std::strerror(errno)),
                  "make it readable by the account that runs the service");
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    report.fail(subject, path + " is not a regular file", "put the secret alone in a regular file, mode 0600");
    return std::nullopt;
  }
  // The mask 07777 drops the file type and keeps the permission bits. Of these, 077 covers group
  // and others: 0640 leaves 040 and fails, while 0600 and 0400 leave 0 and pass.
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) != 0) {
    report.fail(subject, fmt::format("{} has mode {:04o}: group or others may read it", path, mode),
                fmt::format("chmod 600 {}", path));
    return std::nullopt;
  }
  // The effective uid is compared, since that is the account file access goes by. Root is let
  // through because it can check a file on behalf of the service account that owns it.
  const uid_t me = ::geteuid();
  if (st.st_uid != me && me != 0) {
    report.fail(subject, fmt::format("{} is owned by uid {}, not by uid {} that runs this check", path, st.st_uid, me),
                "chown it to the account that runs the service (and run the check as that account)");
    return std::nullopt;
  }
  auto bytes = readSecretFile(path);
  if (!bytes) {
    report.fail(subject, bytes.error().message(), "make it a file of mode 0600 that the service's account can read");
    return std::nullopt;
  }
  // Trimming keeps the newline an editor adds from becoming part of the secret. A file of white
  // space alone therefore counts as empty.
  std::string value(trimSpace(*bytes));
  if (value.empty()) {
    report.fail(subject, path + " is empty", fmt::format("write the secret into {}", path));
    return std::nullopt;
  }
  // The line tells the mode and owner but not the value, because the report is printed.
  report.pass(subject, fmt::format("{}: mode {:04o}, owned by uid {}", path, mode, st.st_uid));
  return value;
}

std::optional<std::string> checkFleetSecret(Report& report) {
  const std::string subject = "fleet secret";
  // A secret in the environment wins, and the file is then not looked at, whatever state it is in.
  if (std::string env = getEnv("TOVAN_FLEET_SECRET"); !env.empty()) {
    report.pass(subject, "set by TOVAN_FLEET_SECRET");
    return std::string(trimSpace(env));
  }
  const std::string path = fleetSecretPath();
  struct stat st {};
  // Only a file that does not exist means "no secret". Another stat error, such as a directory
  // that may not be searched, goes on to checkSecretFile and is reported there as a failure.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    report.notChecked(subject, "none (TOVAN_FLEET_SECRET is unset and " + path +
                                   " does not exist): calls between the fleet's hosts are not signed");
    return std::string();
  }
  return checkSecretFile(report, subject, path);
}

void checkStateFile(Report& report, const std::string& subject, const std::string& path) {
  if (path.empty()) {
    report.notChecked(subject, "none (the state is kept in memory only)");
    return;
  }
  struct stat st {};
  // lstat looks at the path itself and not through a link, so a link whose target is gone still
  // counts as present and goes on to readOwnFile.
  if (::lstat(path.c_str(), &st) != 0) {
    const std::string dir = parentDirectory(path);
    // With no file yet, the directory is what matters: the first save has to create the file in
    // it.
    if (::access(dir.c_str(), W_OK) != 0) {
      report.fail(subject, fmt::format("{} does not exist and {} cannot be written: {}", path, dir, std::strerror(errno)),
                  fmt::format("create {} writable by the service's account, or choose another --state-file", dir));
      return;
    }
    report.pass(subject, path + " does not exist yet; it is made at the first save");
    return;
  }
  auto content = readOwnFile(path);
  // Tested before the general read error because the advice differs: a file refused for its type,
  // owner or mode needs chown or chmod, another error only read access.
  if (!content && isUntrustedFile(content.error())) {
    report.fail(subject, content.error().message(),
                fmt::format("make {} a regular file of the service's account, mode 0600 (chown, chmod 600)", path));
    return;
  }
  if (!content) {
    report.fail(subject, content.error().message(), "make the file readable by the service's account");
    return;
  }
  report.pass(subject, fmt::format("{}: a file of this account, mode {:04o}", path, st.st_mode & 07777));
}

void checkForgejoSettings(Report& report) {
  const std::string subject = "settings TOVAN_FORGEJO_URL and TOVAN_FORGEJO_HOST";
  const std::string url = getEnv("TOVAN_FORGEJO_URL");
  const std::string host = getEnv("TOVAN_FORGEJO_HOST");
  // With fewer than two values there is nothing to compare, so this passes; the text still tells
  // "neither" from "only one".
  if (url.empty() || host.empty()) {
    report.pass(subject, url.empty() && host.empty() ? "neither is set (the built-in defaults agree)"
                                                     : "only one is set");
    return;
  }
  // A URL without a readable host yields an empty name, which does not match a real host name; the
  // failure then shows the whole URL instead. A port in TOVAN_FORGEJO_HOST is left out of the
  // comparison.
  const std::string urlHost = urlHostName(url).value_or("");
  if (urlHost != hostWithoutPort(host)) {
    report.fail(subject,
                fmt::format("TOVAN_FORGEJO_URL names the host {} but TOVAN_FORGEJO_HOST names {}",
                            urlHost.empty() ? url : urlHost, host),
                "make both name the same Forgejo server");
    return;
  }
  report.pass(subject, "both name " + urlHost);
}

}  // namespace tovan::doctor
