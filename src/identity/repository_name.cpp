// Validation of "owner/name" repository names (see repository_name.h).
#include "identity/repository_name.h"

#include "core/quote.h"

namespace tovan {

namespace {

// Checks names character by character against a fixed ASCII set, and checkRepository turns a
// refusal into a usage error.
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool isValidForgeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

bool isValidRepository(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash and a slash is no name character, so "a/b/c" fails on "b/c"
  // and "a/" on its empty second part.
  return isValidForgeName(repo.substr(0, slash)) && isValidForgeName(repo.substr(slash + 1));
}

Error checkRepository(std::string_view repo) {
  if (isValidRepository(repo)) return {};
  return Error::usage("repository must be owner/name, got " + quote(std::string(repo)));
}

}  // namespace tovan
