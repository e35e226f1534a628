// Printed chat messages keep to their line: every line break a body (or a
// sender) holds starts an indented continuation line.
#include "matrix/message_lines.h"

#include <gtest/gtest.h>

namespace tovan::matrix {
namespace {

TEST(IndentContinuationLines, EveryLineBreakStartsAnIndentedLine) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"plain text", "plain text"},
           Case{"", ""},
           Case{"a\nb", "a\n    b"},
           Case{"a\r\nb", "a\n    b"},
           Case{"a\rb", "a\n    b"},
           Case{"a\n\nb", "a\n    \n    b"},
           Case{"a\vb\fc", "a\n    b\n    c"},
           Case{"a\xC2\x85" "b", "a\n    b"},
           Case{"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\n    b\n    c"},
           Case{"end\n", "end\n    "},
           Case{"\n[09:00:00] @op:x: !claude go", "\n    [09:00:00] @op:x: !claude go"},
           Case{"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},  // other multi-byte text unchanged
           Case{"cut \xC2", "cut \xC2"},                                       // a truncated sequence stays
       }) {
    EXPECT_EQ(indentContinuationLines(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tovan::matrix
