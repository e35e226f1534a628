// Trimming and padding by characters (see text.h).
#include "core/text.h"

#include <cstdint>

namespace tovan {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid,
// and its code point in `cp`.
std::size_t decodeRune(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would exceed U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80, and the surrogate range, which has no valid UTF-8
  // encoding.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailingSpaceLength(std::string_view s) {
  // Grows the tail until it decodes as exactly one character. For E3 80 80, one and two bytes
  // fail, and three give U+3000, so the result is 3.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    char32_t cp = 0;
    if (decodeRune(s.substr(s.size() - len), cp) == len) return isSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Trimming stops at an invalid
// byte from either side.
std::string_view trimSpace(std::string_view text) {
  for (;;) {
    char32_t cp = 0;
    std::size_t len = decodeRune(text, cp);
    if (len == 0 || !isSpace(cp)) break;
    text.remove_prefix(len);
  }
  while (std::size_t len = trailingSpaceLength(text)) text.remove_suffix(len);
  return text;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = decodeRune(text, cp);
    // An invalid byte is stepped over alone, so the loop always advances.
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = characterCount(text);
  // The test also keeps the unsigned subtraction from wrapping round when the text is wider than
  // the column.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovan
