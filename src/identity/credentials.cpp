// The per-user credentials file (credentials.json): reading it into a map of
// slot identities, and saving one identity with a merging read-modify-write.
#include "identity/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"
#include "core/json.h"
#include "identity/os_error.h"
#include "identity/path_syntax.h"

namespace tovan {

namespace {

// One lock for every save in the process, so concurrent read-merge-writes
// never lose each other's entries.
std::mutex& credentialsSaveMutex() {
  static std::mutex mu;
  return mu;
}

Error decodeRecord(const Json& value, SlotCredentials& out) {
  if (auto err = requireObject(value, "slotCredentials")) return err;
  if (value.is_null()) return {};
  if (auto err = readField(value, "forgejo_token", out.forgejoToken)) return err;
  if (auto err = readField(value, "forgejo_username", out.forgejoUsername)) return err;
  if (auto err = readField(value, "matrix_token", out.matrixToken)) return err;
  if (auto err = readField(value, "matrix_mxid", out.matrixMXID)) return err;
  return {};
}

Result<CredentialsMap> decodeCredentials(const Json& value) {
  CredentialsMap map;
  if (auto err = requireObject(value, "map[string]slotCredentials")) return err;
  if (value.is_null()) return map;
  for (const auto& [key, record] : value.items()) {
    SlotCredentials creds;
    if (auto err = decodeRecord(record, creds)) return err;
    map[key] = std::move(creds);
  }
  return map;
}

// Two-space indented, keys in byte order (std::map order), record fields in
// their fixed order with empty ones left out, one final newline.
std::string encodeCredentials(const CredentialsMap& map) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [key, creds] : map) {
    OrderedJson record = OrderedJson::object();
    if (!creds.forgejoToken.empty()) record["forgejo_token"] = creds.forgejoToken;
    if (!creds.forgejoUsername.empty()) record["forgejo_username"] = creds.forgejoUsername;
    if (!creds.matrixToken.empty()) record["matrix_token"] = creds.matrixToken;
    if (!creds.matrixMXID.empty()) record["matrix_mxid"] = creds.matrixMXID;
    root[key] = std::move(record);
  }
  return toJson(root, JsonStyle::Document);
}

void mergeInto(SlotCredentials& stored, const SlotCredentials& update) {
  if (!update.forgejoToken.empty()) stored.forgejoToken = update.forgejoToken;
  if (!update.forgejoUsername.empty()) stored.forgejoUsername = update.forgejoUsername;
  if (!update.matrixToken.empty()) stored.matrixToken = update.matrixToken;
  if (!update.matrixMXID.empty()) stored.matrixMXID = update.matrixMXID;
}

// mkdir -p with mode 0700 for every directory it creates.
Error makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (auto err = makeDirectories(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, err);
  }
  return {};
}

// The file a chain of symbolic links at `path` ends in (`path` itself when
// it is no link). A chain that loops or cannot be read is an error.
Result<std::string> linkTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return osError("lstat", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return osError("readlink", path, errno);
    target.resize(static_cast<size_t>(n));
    path = (!target.empty() && target.front() == '/') ? target : joinPath({dirName(path), target});
  }
  return osError("open", path, ELOOP);
}

// Says on standard error, once per directory and process, when the
// directory holding the tokens can be entered by other users: the file's own
// mode is then all that guards them. Called under the save lock.
void warnAboutOpenDirectory(const std::string& dir) {
  static std::set<std::string> warned;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 0011) == 0) return;
  if (!warned.insert(dir).second) return;
  std::fprintf(stderr,
               "warning: the credentials directory %s can be entered by other users (mode %04o); "
               "chmod 700 it\n",
               dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

std::string credentialsPath() {
  const char* explicitPath = std::getenv("TOVAN_CREDENTIALS_PATH");
  if (explicitPath != nullptr && explicitPath[0] != '\0') return explicitPath;
  const char* home = std::getenv("HOME");
  return joinPath({home != nullptr ? home : "", ".config", "tovan", "credentials.json"});
}

Result<CredentialsMap> loadAllCredentials() {
  const std::string path = credentialsPath();
  auto text = readFile(path);
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return CredentialsMap{};
    return text.error();
  }
  auto value = parseFirstJson(*text);
  if (!value) return Error::wrap("parsing " + path, value.error());
  auto map = decodeCredentials(*value);
  if (!map) return Error::wrap("parsing " + path, map.error());
  return map;
}

Error saveSlotCredentials(const std::string& key, const std::string& forgejoToken,
                          const std::string& forgejoUsername, const std::string& matrixToken,
                          const std::string& matrixMXID) {
  std::lock_guard<std::mutex> lock(credentialsSaveMutex());

  auto loaded = loadAllCredentials();
  if (!loaded) return loaded.error();  // an unparsable file is never overwritten
  CredentialsMap map = std::move(loaded).value();
  mergeInto(map[key], SlotCredentials{forgejoToken, forgejoUsername, matrixToken, matrixMXID});

  // A symbolic link stays a link: the file it leads to is replaced, beside
  // itself, so a reader never sees it half written.
  auto target = linkTarget(credentialsPath());
  if (!target) return target.error();
  const std::string& path = *target;
  const std::string dir = dirName(path);
  if (auto err = makeDirectories(dir)) return err;
  warnAboutOpenDirectory(dir);

  const std::string data = encodeCredentials(map);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Tokens are for the owner alone: an existing file keeps its owner's
    // bits and loses any that group or others had, which is said.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      std::fprintf(stderr, "warning: %s was readable or writable by group or others (mode %04o); narrowed to %04o\n",
                   path.c_str(), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_mode & 0700));
    }
    return writeFileAtomic(path, data, st.st_mode & 0700, Durability::Synced, nullptr, ModeRule::Exact);
  }
  if (errno != ENOENT) return osError("stat", path, errno);
  return writeFileAtomic(path, data, 0600, Durability::Synced, nullptr, ModeRule::Exact);
}

}  // namespace tovan
