// removeHiddenText (see hidden_text.h): invisible characters first, then
// HTML comments outside code. Removing characters first can only remove
// more (a comment opener broken up by an invisible character is then taken
// as a comment), never hand on something a person did not see.
#include "core/hidden_text.h"

#include <cstdint>

namespace tovan {

namespace {

// One code point read from UTF-8; cp is -1 for a byte that starts no valid
// sequence (it is kept as it is).
struct CodePoint {
  int32_t cp;
  size_t size;
};

CodePoint decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool in(int32_t cp, int32_t lo, int32_t hi) { return cp >= lo && cp <= hi; }

bool isVariationSelector(int32_t cp) { return in(cp, 0xFE00, 0xFE0F) || in(cp, 0xE0100, 0xE01EF); }

bool isTag(int32_t cp) { return in(cp, 0xE0000, 0xE007F); }

// Characters that never show, whatever surrounds them.
bool isInvisible(int32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
  return in(cp, 0x7F, 0x9F) || cp == 0xAD || cp == 0x34F || cp == 0x61C || in(cp, 0x115F, 0x1160) ||
         in(cp, 0x17B4, 0x17B5) || in(cp, 0x180B, 0x180F) || in(cp, 0x200B, 0x200F) || in(cp, 0x202A, 0x202E) ||
         in(cp, 0x2060, 0x206F) || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 || in(cp, 0xFFF9, 0xFFFB) ||
         in(cp, 0x1BCA0, 0x1BCA3) || in(cp, 0x1D173, 0x1D17A);
}

// Pictographic characters that emoji sequences are made of.
bool isPictographic(int32_t cp) {
  return cp == 0xA9 || cp == 0xAE || cp == 0x203C || cp == 0x2049 || cp == 0x2122 || cp == 0x2139 ||
         in(cp, 0x2194, 0x21AA) || in(cp, 0x231A, 0x23FF) || cp == 0x24C2 || in(cp, 0x25AA, 0x27BF) ||
         in(cp, 0x2934, 0x2935) || in(cp, 0x2B05, 0x2B55) || cp == 0x3030 || cp == 0x303D || cp == 0x3297 ||
         cp == 0x3299 || in(cp, 0x1F000, 0x1FAFF);
}

// What may stand before a joiner that joins emoji: a pictograph, a skin tone
// (within the pictographic block), an emoji presentation selector, a flag's
// cancel tag.
bool endsEmoji(int32_t cp) { return isPictographic(cp) || cp == 0xFE0F || cp == 0xE007F; }

// The tag characters of a flag emoji: right after U+1F3F4, a few tags
// ending in the cancel tag U+E007F. Returns the length in bytes, or 0.
size_t flagTagRun(std::string_view s, size_t i) {
  size_t j = i;
  for (int count = 0; j < s.size() && count < 8; ++count) {
    CodePoint c = decode(s, j);
    if (c.cp == 0xE007F) return j + c.size - i;
    if (!in(c.cp, 0xE0020, 0xE007E)) return 0;
    j += c.size;
  }
  return 0;
}

std::string removeInvisibleCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t last = -1;  // the last code point kept
  bool selectorKept = false;
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode(s, i);
    const int32_t cp = c.cp;
    bool keep = true;
    if (cp == 0x200D) {
      keep = last >= 0 && endsEmoji(last) && i + c.size < s.size() && isPictographic(decode(s, i + c.size).cp);
    } else if (isTag(cp)) {
      keep = false;
      if (last == 0x1F3F4) {
        if (size_t run = flagTagRun(s, i)) {
          out.append(s.substr(i, run));
          last = 0xE007F;
          i += run;
          continue;
        }
      }
    } else if (isVariationSelector(cp)) {
      keep = !selectorKept && last >= 0 && last != '\n' && !isVariationSelector(last);
    } else if (cp >= 0) {
      keep = !isInvisible(cp);
    }
    if (keep) {
      out.append(s.substr(i, c.size));
      selectorKept = isVariationSelector(cp);
      last = cp;
    }
    i += c.size;
  }
  return out;
}

bool atLineStart(std::string_view s, size_t i) { return i == 0 || s[i - 1] == '\n'; }

// The end of the line holding position i (after its line feed).
size_t lineEnd(std::string_view s, size_t i) {
  size_t nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

// A fence opening a code block at i (a line start): up to three spaces, then
// three or more '`' or '~'. Returns the fence character and length, or 0.
size_t fenceAt(std::string_view s, size_t i, char& fenceChar) {
  size_t j = i;
  while (j < s.size() && j - i < 3 && s[j] == ' ') ++j;
  if (j >= s.size() || (s[j] != '`' && s[j] != '~')) return 0;
  const char c = s[j];
  size_t k = j;
  while (k < s.size() && s[k] == c) ++k;
  if (k - j < 3) return 0;
  // A backtick fence's info string holds no backtick.
  if (c == '`' && s.substr(k, lineEnd(s, k) - k).find('`') != std::string_view::npos) return 0;
  fenceChar = c;
  return k - j;
}

// The end of the fenced block opened on the line at i: after its closing
// fence line, or the end of the text.
size_t fencedBlockEnd(std::string_view s, size_t i, char fenceChar, size_t fenceLength) {
  for (size_t line = lineEnd(s, i); line < s.size(); line = lineEnd(s, line)) {
    size_t j = line;
    while (j < s.size() && j - line < 3 && s[j] == ' ') ++j;
    size_t k = j;
    while (k < s.size() && s[k] == fenceChar) ++k;
    if (k - j < fenceLength) continue;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
    if (k == s.size() || s[k] == '\n') return lineEnd(s, line);
  }
  return s.size();
}

// The end of the code span opened by the run of backticks at i, or 0 when
// no run of the same length closes it within the paragraph.
size_t codeSpanEnd(std::string_view s, size_t i) {
  size_t open = 0;
  while (i + open < s.size() && s[i + open] == '`') ++open;
  for (size_t j = i + open; j < s.size();) {
    if (s[j] == '\n') {
      // A blank line ends the paragraph, and the span with it.
      size_t k = j + 1;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
      if (k >= s.size() || s[k] == '\n') return 0;
      j = k;
      continue;
    }
    if (s[j] != '`') {
      ++j;
      continue;
    }
    size_t run = 0;
    while (j + run < s.size() && s[j + run] == '`') ++run;
    if (run == open) return j + run;
    j += run;
  }
  return 0;
}

std::string removeHTMLComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char fenceChar = 0;
    if (atLineStart(s, i)) {
      if (size_t length = fenceAt(s, i, fenceChar)) {
        size_t end = fencedBlockEnd(s, i, fenceChar, length);
        out.append(s.substr(i, end - i));
        i = end;
        continue;
      }
    }
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {  // an escaped character is literal text
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '`') {
      size_t end = codeSpanEnd(s, i);
      size_t stop = end != 0 ? end : s.find_first_not_of('`', i);
      if (stop == std::string_view::npos) stop = s.size();
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t close = s.find("-->", i + 4);
      i = close == std::string_view::npos ? s.size() : close + 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string removeHiddenText(std::string_view text) { return removeHTMLComments(removeInvisibleCharacters(text)); }

}  // namespace tovan
