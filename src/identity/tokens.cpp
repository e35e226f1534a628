// Token resolution: the environment, the current slot's saved credentials and
// the tea CLI's logins, consulted in each resolver's fixed order. Nothing is
// cached; every call reads its sources afresh.
#include "identity/tokens.h"

#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "core/file.h"
#include "identity/credentials.h"
#include "identity/path_syntax.h"
#include "identity/slot.h"

namespace tovan {

namespace {

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "" or ":" followed by digits only.
bool isValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters that may stand unescaped in a URL's host.
bool isHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAsciiLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> percentDecode(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The scheme-less remainder of an absolute URL, or nullopt when there is no
// scheme ("host.example.com", "/path", "host:3000" parse as paths).
std::optional<std::string_view> afterScheme(std::string_view url) {
  if (url.empty() || !isAsciiLetter(url.front())) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return url.substr(i + 1);
    if (!(isAsciiLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

struct TeaLogin {
  std::string url;
  std::string token;
};

// One YAML document as libyaml loads it (aliases resolved to their nodes).
class YamlDocument {
 public:
  explicit YamlDocument(const std::string& text) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded_ = yaml_parser_load(&parser, &document_) != 0;
    yaml_parser_delete(&parser);
  }
  ~YamlDocument() {
    if (loaded_) yaml_document_delete(&document_);
  }
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  bool loaded() const { return loaded_; }
  // nullptr for an empty document.
  yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

  static bool isNull(const yaml_node_t* n) {
    if (n == nullptr) return true;
    if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string_view v = text(n);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
  }
  static std::string_view text(const yaml_node_t* n) {
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
  }
  // The value of the first key of a mapping that reads `key`; nullptr when none.
  yaml_node_t* value(const yaml_node_t* mapping, std::string_view key) {
    for (auto* pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
      const yaml_node_t* k = node(pair->key);
      if (k != nullptr && k->type == YAML_SCALAR_NODE && text(k) == key) return node(pair->value);
    }
    return nullptr;
  }

 private:
  yaml_document_t document_{};
  bool loaded_ = false;
};

// The logins of tea's configuration in file order; nullopt when the text is
// not YAML or the document does not have the expected shape (a malformed
// file holds no token).
std::optional<std::vector<TeaLogin>> teaLogins(const std::string& yaml) {
  YamlDocument doc(yaml);
  if (!doc.loaded()) return std::nullopt;
  std::vector<TeaLogin> logins;
  yaml_node_t* root = doc.root();
  if (YamlDocument::isNull(root)) return logins;  // empty file
  if (root->type != YAML_MAPPING_NODE) return std::nullopt;
  yaml_node_t* list = doc.value(root, "logins");
  if (YamlDocument::isNull(list)) return logins;
  if (list->type != YAML_SEQUENCE_NODE) return std::nullopt;

  // A scalar of any kind reads as its text; a missing or null value as "".
  auto readText = [](const yaml_node_t* n, std::string& out) {
    if (YamlDocument::isNull(n)) return true;
    if (n->type != YAML_SCALAR_NODE) return false;
    out = YamlDocument::text(n);
    return true;
  };
  for (auto* item = list->data.sequence.items.start; item < list->data.sequence.items.top; ++item) {
    yaml_node_t* entry = doc.node(*item);
    TeaLogin login;
    if (entry != nullptr && entry->type == YAML_MAPPING_NODE) {
      if (!readText(doc.value(entry, "url"), login.url) || !readText(doc.value(entry, "token"), login.token)) {
        return std::nullopt;
      }
    } else if (!YamlDocument::isNull(entry)) {
      return std::nullopt;
    }
    logins.push_back(std::move(login));
  }
  return logins;
}

// The current slot's saved record, or nullopt when there is no slot, the
// credentials file cannot be read, or it has no entry for the slot. Inside a
// slot, a file that exists but cannot be read or parsed is said on standard
// error: the search goes on to the next source (the operator's tea login or
// the shared bot token), and the slot's commands would otherwise act under
// that identity without a word.
// The slot of the working directory, or nullopt. A directory that looks like
// a slot and is none is said, as no saved identity is used for it.
std::optional<SlotInfo> detectedSlot() {
  auto found = findCurrentSlot();
  if (!found) {
    if (found.error().is(std::errc::invalid_argument)) {
      std::fprintf(stderr, "warning: not using a slot's saved credentials: %s\n", found.error().message().c_str());
    }
    return std::nullopt;
  }
  return *found;
}

// Why the credentials file gave no Forgejo token for the slot, for the error.
std::string savedTokenGap(const std::string& slot) {
  const std::string path = credentialsPath();
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) return "there is no credentials file " + path;
  auto all = loadAllCredentials();
  if (!all) return "its credentials file cannot be read: " + all.error().message();
  if (all->find(slot) == all->end()) return "the credentials file " + path + " has no entry for it";
  return "its entry in credentials.json (" + path + ") has no forgejo_token";
}

std::optional<SlotCredentials> currentSlotCredentials() {
  const auto slot = detectedSlot();
  if (!slot) return std::nullopt;
  auto all = loadAllCredentials();
  if (!all) {
    std::fprintf(stderr, "warning: ignoring the credentials file of slot %s: %s\n", slot->name.c_str(),
                 all.error().message().c_str());
    return std::nullopt;
  }
  auto it = all->find(slot->name);
  if (it == all->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> urlHostName(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto rest = afterScheme(url);
  if (!rest) return std::nullopt;

  std::string_view remainder = *rest;
  remainder = remainder.substr(0, remainder.find('#'));
  remainder = remainder.substr(0, remainder.find('?'));
  if (remainder.substr(0, 2) != "//") return std::string();  // opaque or path only

  std::string_view authority = remainder.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);

  for (char c : hostPort) {
    if (!isHostChar(c)) return std::nullopt;
  }
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!isValidOptionalPort(hostPort.substr(close + 1))) return std::nullopt;
    return percentDecode(hostPort.substr(1, close - 1));
  }
  size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isValidOptionalPort(hostPort.substr(colon))) return std::nullopt;
    hostPort = hostPort.substr(0, colon);
  }
  return percentDecode(hostPort);
}

std::string tokenFromTeaConfig(const std::string& host) {
  const std::string home = envValue("HOME");
  if (home.empty()) return "";
  auto text = readFile(joinPath({home, ".config", "tea", "config.yml"}));
  if (!text) return "";
  auto logins = teaLogins(*text);
  if (!logins) return "";
  // The first login for the host decides, even when its token is empty.
  for (const auto& login : *logins) {
    auto loginHost = urlHostName(login.url);
    if (loginHost && *loginHost == host) return login.token;
  }
  return "";
}

Result<std::string> resolveToken(const std::string& host) {
  if (auto token = envValue("FORGEJO_TOKEN"); !token.empty()) return token;
  if (auto token = tokenFromTeaConfig(host); !token.empty()) return token;
  return Error::make("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const std::string& host) {
  if (auto token = envValue("FORGEJO_TOKEN"); !token.empty()) return token;
  if (auto creds = currentSlotCredentials(); creds && !creds->forgejoToken.empty()) {
    return creds->forgejoToken;
  }
  if (auto token = tokenFromTeaConfig(host); !token.empty()) return token;
  return Error::make(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tovan forgejo provision --save', or "
      "configure tea");
}

Result<std::string> resolveSlotFirstToken(const std::string& host,
                                          Result<std::string> (*outside)(const std::string& host)) {
  const auto slot = detectedSlot();
  if (!slot) return outside(host);
  if (auto creds = currentSlotCredentials(); creds && !creds->forgejoToken.empty()) {
    return creds->forgejoToken;
  }
  if (auto token = outside(host)) return token;
  return Error::make(fmt::format(
      "no Forgejo token found for slot {}: {}; run 'tovan forgejo provision --slot {} --save', set FORGEJO_TOKEN, "
      "or configure tea",
      slot->name, savedTokenGap(slot->name), slot->name));
}

Result<std::string> resolveMatrixToken() {
  if (auto token = envValue("MATRIX_TOKEN"); !token.empty()) return token;
  if (auto creds = currentSlotCredentials(); creds && !creds->matrixToken.empty()) {
    return creds->matrixToken;
  }
  if (auto token = envValue("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  return Error::make(
      "no Matrix token found; set MATRIX_TOKEN, run 'tovan matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace tovan
