// Text that a person never sees on the rendered page, taken out before an
// agent reads it. A forge comment is rendered for people, but an agent reads
// the raw text: a comment that reads "/claude fix the typo" could carry
// instructions in an HTML comment or in invisible characters that nobody
// reviewing it sees. What the forge stores is never changed; only what is
// handed on (and what commands are recognised in) is cleaned.
//
// Removed:
// - HTML comments "<!-- ... -->" (an unterminated one to the end of the
//   text), except inside fenced code blocks and inline code spans, where
//   they are shown as written;
// - zero-width characters U+200B-U+200D, U+2060, U+FEFF; the zero-width
//   joiner stays between two emoji, where it joins them into one picture;
// - bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E,
//   U+2066-U+2069;
// - other invisible format characters: U+00AD, U+034F, U+115F, U+1160,
//   U+17B4, U+17B5, U+180B-U+180F, U+2061-U+2064, U+206A-U+206F, U+3164,
//   U+FFA0, U+FFF9-U+FFFB, U+1BCA0-U+1BCA3, U+1D173-U+1D17A, and the tag
//   characters U+E0000-U+E007F (kept only as the tail of a flag emoji);
// - variation selectors (U+FE00-U+FE0F, U+E0100-U+E01EF) beyond the first
//   after a visible character, which could spell out hidden data;
// - control characters other than tab, line feed and carriage return.
// Everything else stays: ordinary text in any script, emoji (with their
// joiners, skin tones and presentation selectors), code blocks, line breaks
// (U+2028 and U+2029 included) and bytes that are not valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tovan {

std::string removeHiddenText(std::string_view text);

}  // namespace tovan
