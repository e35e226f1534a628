// URL escaping with fixed sets of unreserved characters.
#include "core/url_escape.h"

namespace tovan {
namespace {

// Escapes text byte by byte, so a UTF-8 character of several bytes becomes several "%XX" groups.
// The two escapers differ only in which bytes pass and how a space is written; the query encoder
// builds on the component escaper.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The unsigned type keeps both indexes within 0 to 15: '/' is 0x2F, giving "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string escapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const UrlQuery& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const auto& value : values) {
      // The first pair adds at least "=", so this test works even after an empty name and value.
      if (!out.empty()) out += '&';
      out += escapeQueryComponent(name);
      out += '=';
      out += escapeQueryComponent(value);
    }
  }
  return out;
}

}  // namespace tovan
