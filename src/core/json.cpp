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
  int indent = style == JsonStyle::Compact ? -1 : 2;
  std::string text = escapeForHtml(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  if (style == JsonStyle::Document) text += '\n';
  return text;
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

Error tooDeep() {
  return Error::make("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
}

// Counts how deep arrays and objects nest and stops the parse past the
// bound; every event goes on to `Inner` (the builder of the value, or
// nothing when only the depth matters).
template <class J, class Inner>
class DepthBound {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DepthBound(Inner& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && inner_.start_object(n); }
  bool key(string_t& v) { return inner_.key(v); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return inner_.parse_error(position, token, e);
  }

  bool exceeded() const { return exceeded_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    exceeded_ = true;
    return false;
  }

  Inner& inner_;
  size_t depth_ = 0;
  bool exceeded_ = false;
};

// Takes every event and builds nothing; a syntax error only ends the walk.
template <class J>
struct NoValue {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(typename J::number_integer_t) { return true; }
  bool number_unsigned(typename J::number_unsigned_t) { return true; }
  bool number_float(typename J::number_float_t, const typename J::string_t&) { return true; }
  bool string(typename J::string_t&) { return true; }
  bool binary(typename J::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(typename J::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

// Builds the value with the depth bound; `parse` runs the parser over the
// events it is given. Syntax errors throw, as J::parse's do.
template <class J, class Parse>
Result<J> parseBounded(Parse parse) {
  using Builder = nlohmann::detail::json_sax_dom_parser<J>;
  J value;
  Builder builder(value, true);
  DepthBound<J, Builder> bound(builder);
  parse(bound);
  if (bound.exceeded()) return tooDeep();
  return value;
}

template <class J>
Result<J> parseWhole(std::string_view text) {
  if (allWhiteSpace(text)) return Error::make("unexpected end of JSON input");
  std::string copy;
  std::string_view input = withoutNul(text, copy);
  try {
    return parseBounded<J>([&](auto& sax) { J::sax_parse(input.begin(), input.end(), &sax); });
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

bool jsonNestedTooDeep(std::string_view text) {
  NoValue<Json> nothing;
  DepthBound<Json, NoValue<Json>> bound(nothing);
  Json::sax_parse(text.begin(), text.end(), &bound, Json::input_format_t::json, false);
  return bound.exceeded();
}

std::string compactJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < text.size()) out += text[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) { return parseWhole<Json>(text); }

Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseWhole<OrderedJson>(text); }

Result<Json> parseFirstJson(std::string_view text) {
  if (allWhiteSpace(text)) return Error::make("EOF");
  // Reading from a stream stops after the first complete value. A NUL
  // inside or before that value is an error there, not its end.
  std::string copy;
  std::istringstream in{std::string(withoutNul(text, copy))};
  try {
    return parseBounded<Json>([&](auto& sax) { Json::sax_parse(in, &sax, Json::input_format_t::json, false); });
  } catch (const nlohmann::json::parse_error& e) {
    return parseFailure(e, text, "unexpected EOF");
  } catch (const nlohmann::json::exception& e) {
    return Error::make(e.what());
  }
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
