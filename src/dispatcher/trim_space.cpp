// ASCII lower-casing for the dispatcher (see trim_space.h).
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovan::dispatcher
