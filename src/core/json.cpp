// JSON writing and reading with the program's escaping and error wording.
#include "core/json.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "core/quote.h"

namespace tovan {

namespace {

// Escapes the characters that HTML and JavaScript treat specially. In valid
// JSON they can only occur inside strings, so a plain pass over the output
// suffices.
std::string escapeForHtml(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
        (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

template <class J>
std::string dumpValue(const J& value, JsonStyle style) {
  int indent = style == JsonStyle::Indented ? 2 : -1;
  return escapeForHtml(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool allWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The character as a Go error shows it: 'x', '"', '\x01'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Rewords a parser failure in the short style of Go's decoder. `endMessage`
// is what a value cut short by the end of the text reports.
Error parseFailure(const nlohmann::json::parse_error& e, std::string_view text,
                   const char* endMessage) {
  std::string what = e.what();
  // e.byte is the 1-based position of the last character read.
  if (e.byte == 0 || e.byte > text.size() || what.find("unexpected end of input") != std::string::npos) {
    return Error::make(endMessage);
  }
  char c = text[e.byte - 1];
  const char* context = "looking for beginning of value";
  if (what.find("expected end of input") != std::string::npos) {
    context = "after top-level value";
  } else if (what.find("invalid string") != std::string::npos) {
    context = "in string literal";
  } else if (what.find("invalid number") != std::string::npos) {
    context = "in numeric literal";
  } else if (what.find("invalid literal") != std::string::npos) {
    // Only a letter after the start of true/false/null is inside a literal.
    bool started = e.byte >= 2 && text[e.byte - 2] >= 'a' && text[e.byte - 2] <= 'z';
    context = started ? "in literal" : "looking for beginning of value";
  } else if (what.find("parsing object key") != std::string::npos) {
    context = "looking for beginning of object key string";
  } else if (what.find("parsing object separator") != std::string::npos) {
    context = "after object key";
  } else if (what.find("parsing object") != std::string::npos) {
    context = "after object key:value pair";
  } else if (what.find("parsing array") != std::string::npos) {
    context = "after array element";
  }
  return Error::make("invalid character " + quoteChar(c) + " " + context);
}

// The parser's lexer takes a NUL byte for the end of the input, so a
// document followed by a NUL and anything at all would read as complete.
// JSON allows no raw control character anywhere, so the parser gets a copy
// in which each NUL is another control character that it does reject where
// it stands; failures still quote the caller's own bytes.
std::string_view withoutNul(std::string_view text, std::string& copy) {
  if (text.find('\0') == std::string_view::npos) return text;
  copy.assign(text);
  std::replace(copy.begin(), copy.end(), '\0', '\x01');
  return copy;
}

template <class J>
Result<J> parseWhole(std::string_view text) {
  if (allWhiteSpace(text)) return Error::make("unexpected end of JSON input");
  std::string copy;
  std::string_view input = withoutNul(text, copy);
  try {
    return J::parse(input.begin(), input.end());
  } catch (const nlohmann::json::parse_error& e) {
    return parseFailure(e, text, "unexpected end of JSON input");
  } catch (const nlohmann::json::exception& e) {
    return Error::make(e.what());
  }
}

Error typeMismatch(std::string_view what, std::string_view key, std::string_view goType) {
  return Error::make("json: cannot unmarshal " + std::string(what) + " into field " +
                     quote(key) + " of type " + std::string(goType));
}

// The field's value, or nullptr when it is absent or null.
const Json* fieldValue(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class Int>
Error readInteger(const Json& obj, std::string_view key, Int& out, std::string_view goType) {
  const Json* v = fieldValue(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(u);
      return {};
    }
    return typeMismatch("number " + std::to_string(u), key, goType);
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(i);
      return {};
    }
    return typeMismatch("number " + std::to_string(i), key, goType);
  }
  if (v->is_number_float()) return typeMismatch("number " + v->dump(), key, goType);
  return typeMismatch(jsonTypeName(*v), key, goType);
}

}  // namespace

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::string toJson(const Json& value, JsonStyle style) { return dumpValue(value, style); }

std::string toJson(const OrderedJson& value, JsonStyle style) { return dumpValue(value, style); }

Result<Json> parseJson(std::string_view text) { return parseWhole<Json>(text); }

Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseWhole<OrderedJson>(text); }

Result<Json> parseFirstJson(std::string_view text) {
  if (allWhiteSpace(text)) return Error::make("EOF");
  // Reading from a stream stops after the first complete value. A NUL
  // inside or before that value is an error there, not its end.
  std::string copy;
  std::istringstream in{std::string(withoutNul(text, copy))};
  Json value;
  try {
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    return parseFailure(e, text, "unexpected EOF");
  } catch (const nlohmann::json::exception& e) {
    return Error::make(e.what());
  }
  return value;
}

Error readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = fieldValue(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeMismatch(jsonTypeName(*v), key, "string");
  out = v->get<std::string>();
  return {};
}

Error readField(const Json& obj, std::string_view key, int64_t& out) {
  return readInteger(obj, key, out, "int64");
}

Error readField(const Json& obj, std::string_view key, int& out) {
  return readInteger(obj, key, out, "int");
}

Error readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = fieldValue(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeMismatch(jsonTypeName(*v), key, "bool");
  out = v->get<bool>();
  return {};
}

Error readField(const Json& obj, std::string_view key, double& out) {
  const Json* v = fieldValue(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return typeMismatch(jsonTypeName(*v), key, "float64");
  out = v->get<double>();
  return {};
}

Error requireObject(const Json& value, std::string_view what, bool allowNull) {
  if (value.is_object() || (allowNull && value.is_null())) return {};
  return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(value)) +
                     " into value of type " + std::string(what));
}

Error requireList(const Json& value, std::string_view what) {
  if (value.is_array() || value.is_null()) return {};
  return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(value)) +
                     " into value of type " + std::string(what));
}

}  // namespace tovan
