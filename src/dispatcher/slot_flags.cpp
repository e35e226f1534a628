// Parsing of the slot list and the per-slot tokens.
#include "dispatcher/slot_flags.h"

#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/file.h"
#include "core/http_url.h"
#include "core/quote.h"
#include "core/text.h"

namespace tovan::dispatcher {

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const auto& value : values) {
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return Error::usage("invalid --slot " + quote(value) + ": expected name=URL");
    }
    std::string url = value.substr(eq + 1);
    // Refused at start: a slot no request could ever reach would only make
    // each request wait for it.
    if (auto why = checkHttpURL(url)) {
      return Error::usage("invalid --slot " + quote(value) + ": the URL " + why.message() +
                         " (expected name=http://host:port)");
    }
    slots.push_back(SlotConfig{value.substr(0, eq), std::move(url), ""});
  }
  return slots;
}

Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  std::map<std::string, SlotConfig*> byName;
  for (auto& slot : slots) byName[slot.name] = &slot;
  for (const auto& value : values) {
    auto eq = value.find('=');
    // Only the name may appear in a message; the text after "=" is a secret.
    const std::string name = eq == std::string::npos ? std::string() : value.substr(0, eq);
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return Error::usage("invalid --slot-token " + quote(name) + ": expected name=token");
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      return Error::make("--slot-token " + quote(name) + ": no --slot named " + quote(name));
    }
    it->second->token = value.substr(eq + 1);
  }
  return {};
}

Result<std::vector<std::string>> readSlotTokenFile(const std::string& path) {
  auto text = readSecretFile(path);
  if (!text) return text.error();
  std::vector<std::string> values;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string_view value = trimSpace(line);
    if (value.empty() || value.front() == '#') continue;
    // Named by its place, never by its text, which may hold a token.
    const size_t eq = value.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) {
      return Error::make(fmt::format("{} line {}: expected name=token (a slot name, \"=\", the slot's token)", path,
                                     number));
    }
    values.emplace_back(value);
  }
  return values;
}

Result<std::string> readTokenFile(const std::string& path) {
  auto text = readSecretFile(path);
  if (!text) return text.error();
  std::string token(trimSpace(*text));
  if (token.empty()) return Error::make(path + " is empty");
  return token;
}

}  // namespace tovan::dispatcher
