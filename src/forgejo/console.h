// The Forgejo commands read and print through core's console helpers.
#pragma once

#include "core/console.h"

namespace tovan::forgejo {

using tovan::printOut;
using tovan::readStandardInput;

}  // namespace tovan::forgejo
