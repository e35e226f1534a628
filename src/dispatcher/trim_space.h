// The dispatcher trims with core's Unicode-aware trimming.
#pragma once

#include "core/trim_space.h"

namespace tovan::dispatcher {

using tovan::lowerASCII;
using tovan::trimSpace;

}  // namespace tovan::dispatcher
