// Errors from failed system calls, worded the way the rest of the program
// words them: "<operation> <path>: <lower-case system text>", with the errno
// kept in Error::code().
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tovan {

// The system's text for errno `err` with a lower-case first letter
// ("no such file or directory").
std::string systemErrorText(int err);

// "<operation> <path>: <text>" (or "<operation>: <text>" when path is empty).
Error osError(std::string_view operation, std::string_view path, int err);

}  // namespace tovan
