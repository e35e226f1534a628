// Percent-escaping for URLs (see url_escape.h).
#include "core/url_escape.h"

#include <cctype>

namespace tovan {

namespace {

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string pathSegmentEscape(std::string_view text) {
  static constexpr std::string_view kSegmentSafe = "$&+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c) || kSegmentSafe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace tovan
