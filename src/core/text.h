// Small text helpers over UTF-8: white-space trimming of server messages and
// file contents, and column padding counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovan {

// Removes leading and trailing white space: ASCII spaces, tabs, line breaks,
// vertical tab, form feed, and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

// Number of characters: each valid UTF-8 sequence counts once, each byte of
// an invalid sequence counts once on its own.
std::size_t characterCount(std::string_view text);

// Text followed by spaces up to `width` characters; longer text is kept whole.
std::string padRight(std::string_view text, std::size_t width);

// ASCII letters lowered; other bytes unchanged.
std::string lowerASCII(std::string_view text);

}  // namespace tovan
