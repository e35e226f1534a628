// The shape of a Forgejo repository name given on the command line or in an
// event: "owner/name", two segments of letters, digits, '-', '_' and '.',
// neither "." nor "..". Such a name goes into URL and file paths as it is,
// so anything else is refused before it is used.
#pragma once

#include <string_view>

#include "core/error.h"

namespace tovan {

// One segment: a login or a repository's own name.
bool isValidForgeName(std::string_view name);

// Exactly "owner/name".
bool isValidRepository(std::string_view repo);

// No error for a valid name; otherwise "repository must be owner/name, got \"...\"".
Error checkRepository(std::string_view repo);

}  // namespace tovan
