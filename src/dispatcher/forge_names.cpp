// Validation of repository and login names taken from outside input.
#include "dispatcher/forge_names.h"

namespace tovan::dispatcher {

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool isValidLogin(std::string_view login) {
  if (login.empty() || login == "." || login == "..") return false;
  for (char c : login) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

bool isValidRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return isValidLogin(repo.substr(0, slash)) && isValidLogin(repo.substr(slash + 1));
}

}  // namespace tovan::dispatcher
