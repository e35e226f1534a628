// Removal of surrounding white space in the Unicode sense (line feeds, tabs,
// no-break spaces, the U+2000 range, ideographic space, ...), on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace tovan {

std::string_view trimSpace(std::string_view text);

// ASCII letters lowered; other bytes unchanged.
std::string lowerASCII(std::string_view text);

}  // namespace tovan
