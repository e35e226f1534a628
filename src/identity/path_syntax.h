// Lexical operations on slash-separated paths (no file-system access): the
// last element, the parent, cleaning and joining, with the conventions that
// slot detection and the credentials location rely on ("" cleans to ".", the
// parent of "." is ".", the parent of "/" is "/").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan {

// The shortest equivalent path: repeated separators collapsed, "." elements
// dropped, "x/.." pairs removed, ".." at the root dropped; "" becomes ".".
std::string cleanPath(std::string_view path);

// The last element with trailing separators removed; "" gives ".", a path of
// only separators gives "/".
std::string baseName(std::string_view path);

// Everything before the last element, cleaned; "." when there is no separator.
std::string dirName(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all parts are empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace tovan
