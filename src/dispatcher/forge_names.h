// Shapes of Forgejo names that arrive in events: a repository "owner/name"
// and a user login. Names that do not fit are never put into an API path.
#pragma once

#include <string_view>

namespace tovan::dispatcher {

// Exactly two segments of letters, digits, '-', '_' and '.', neither of them
// "." or "..".
bool isValidRepo(std::string_view repo);

// One such segment.
bool isValidLogin(std::string_view login);

}  // namespace tovan::dispatcher
