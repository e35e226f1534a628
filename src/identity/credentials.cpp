// The per-user credentials file (credentials.json): reading it into a map of
// slot identities, and saving one identity with a merging read-modify-write.
#include "identity/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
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
  return toJson(root, JsonStyle::Indented) + "\n";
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

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Rewrites `path` with `data` in place through any symbolic link: created
// 0600 when new, truncated (keeping its mode) when it exists.
Error writeInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  Error result;
  if (!writeAll(fd, data)) result = osError("write", path, errno);
  ::close(fd);  // a close error is not reported
  return result;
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

  const std::string path = credentialsPath();
  if (auto err = makeDirectories(dirName(path))) return err;

  const std::string data = encodeCredentials(map);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Keep a symbolic link a link: write through it.
    if (S_ISLNK(st.st_mode)) return writeInPlace(path, data);
    return writeFileAtomic(path, data, st.st_mode & 07777, Durability::Synced, nullptr, ModeRule::Exact);
  }
  if (errno != ENOENT) return osError("lstat", path, errno);
  return writeFileAtomic(path, data, 0600, Durability::Synced, nullptr, ModeRule::Exact);
}

}  // namespace tovan
