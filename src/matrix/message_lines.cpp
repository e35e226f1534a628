// Continuation lines of a printed chat message (see message_lines.h).
#include "matrix/message_lines.h"

namespace tovan::matrix {

// Walks through the bytes once, copying ordinary ones and putting a line feed and the indent in
// place of each break, whose bytes are consumed together so that it yields a single new line.
std::string indentContinuationLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto breakLine = [&out] {
    out += '\n';
    out += kContinuationIndent;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // CR LF counts as one break: "a\r\nb" gives "a", one indented line "b" and no blank line
      // between.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      breakLine();
    } else if (c == '\n' || c == '\v' || c == '\f') {
      breakLine();
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {  // NEL
      breakLine();
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      breakLine();
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tovan::matrix
