// Keeping one chat message on one printed line of `matrix-read`: a body (or
// a sender a homeserver made up) that holds line breaks would otherwise
// print lines that look like further messages.
#pragma once

#include <string>
#include <string_view>

namespace tovan::matrix {

// The text with every line break (LF, CR, CR LF, vertical tab, form feed,
// and the Unicode breaks NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR)
// replaced by a line feed and kContinuationIndent, so a continuation line
// can never start at the beginning of a line.
std::string indentContinuationLines(std::string_view text);

inline constexpr std::string_view kContinuationIndent = "    ";

}  // namespace tovan::matrix
