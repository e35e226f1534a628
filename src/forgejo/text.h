// Text helpers of the Forgejo commands: trimming of server messages and
// column padding, shared with the other families through core.
#pragma once

#include "core/text.h"

namespace tovan::forgejo {

using tovan::characterCount;
using tovan::padRight;
using tovan::trimSpace;

}  // namespace tovan::forgejo
