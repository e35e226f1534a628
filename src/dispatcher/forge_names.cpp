// Validation of repository and login names taken from outside input.
#include "dispatcher/forge_names.h"

#include "identity/repository_name.h"

namespace tovan::dispatcher {

bool isValidLogin(std::string_view login) { return isValidForgeName(login); }

bool isValidRepo(std::string_view repo) { return isValidRepository(repo); }

}  // namespace tovan::dispatcher
