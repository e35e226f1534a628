// Percent-escaping of text put into URLs, as Go's net/url does it: a query
// value (space as "+") and a single path segment ("/" escaped too).
#pragma once

#include <string>
#include <string_view>

namespace tovan {

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte
// becomes %XX ("refs/heads/a b" -> "refs%2Fheads%2Fa+b").
std::string queryEscape(std::string_view text);

// Letters, digits, "-_.~" and the sub-delimiters allowed inside a segment
// ("$&+,;=:@") stay; "/", "?", space and every other byte become %XX, so the
// text stays one segment of the path.
std::string pathSegmentEscape(std::string_view text);

}  // namespace tovan
