// Double-quoted string literals exactly as Go's strconv.Quote writes them (the
// "%q" verb), used wherever a message quotes user input; and single-quoted
// words for a POSIX shell, for values that enter a remote command line.
#pragma once

#include <string>
#include <string_view>

namespace tovan {

// "\"" + escaped + "\"": \a \b \f \n \r \t \v \\ \" escapes, other control and
// non-printable characters as \xNN (bytes < 0x80 and invalid UTF-8 bytes),
// \uNNNN or \UNNNNNNNN (non-printable runes); printable runes unchanged.
std::string quote(std::string_view text);

// Quoting as Go's time package does in its parse errors: '"' and '\\'
// escaped, every control or non-ASCII byte written as \xNN.
std::string quoteBytes(std::string_view text);

// One POSIX shell word that stands for `text` literally, whatever it holds:
// "''" for empty text, else the text in single quotes with each ' written as
// '\''. No character inside (space, ;, $, `, line feed) is interpreted.
std::string shellQuote(std::string_view text);

}  // namespace tovan
