// The dispatcher's text helpers come from core.
#pragma once

#include "core/text.h"

namespace tovan::dispatcher {

using tovan::lowerASCII;
using tovan::trimSpace;

}  // namespace tovan::dispatcher
