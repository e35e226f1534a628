// Text helpers of the dispatcher: white-space trimming (shared through core)
// and ASCII lower-casing.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace tovan::dispatcher {

using tovan::trimSpace;

// ASCII letters lowered; other bytes unchanged.
std::string lowerASCII(std::string_view text);

}  // namespace tovan::dispatcher
