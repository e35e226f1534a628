// Escaping of text for URLs: one path segment, one query component, and a
// whole query from name -> values (names in ascending byte order), so that
// room IDs, aliases and positions can never change the shape of a URL.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// ASCII letters, digits, "-", "_", ".", "~" and "$", "&", "+", ":", "=", "@"
// pass unchanged; every other byte becomes "%XX" (upper-case hex), so "!"
// "#" "/" "?" ";" "," never act as separators.
std::string escapePathSegment(std::string_view text);

// ASCII letters, digits, "-", "_", ".", "~" pass unchanged, a space becomes
// "+", every other byte "%XX".
std::string escapeQueryComponent(std::string_view text);

using UrlQuery = std::map<std::string, std::vector<std::string>>;

// "name=value" pairs joined by "&", names in ascending byte order (values of
// one name in their given order), each side escaped as a query component.
// An empty query gives "".
std::string encodeQuery(const UrlQuery& query);

}  // namespace tovan
