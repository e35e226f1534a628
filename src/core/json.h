// JSON writing and reading with the program's rules, over nlohmann-json.
//
// Writing: `Json` (std::map-backed) lists keys in ascending byte order, for
// objects built from maps; `OrderedJson` keeps insertion order, for records
// with a fixed field order. Both are written with '<', '>', '&' as \u003c,
// \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029, and invalid UTF-8
// replaced by U+FFFD rather than throwing.
//
// Reading: unknown keys are ignored by the record readers; a key whose value
// has the wrong type makes the whole record unreadable; null leaves a field
// as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace tovan {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonStyle {
  Compact,   // no white space at all
  Indented,  // two spaces per level, no final line feed
  Document,  // indented, with a final line feed: a file or a command's whole output
};

std::string toJson(const Json& value, JsonStyle style = JsonStyle::Compact);
std::string toJson(const OrderedJson& value, JsonStyle style = JsonStyle::Compact);

// Valid JSON text with the white space between its tokens removed and every
// token kept as written (numbers such as 1e5 or 1.50, escapes such as
// \u00e9, repeated keys), except that <, > and & inside strings are written
// \u003c, \u003e and \u0026 as the compact writer does. Only for text that
// parsed as JSON.
std::string compactJsonText(std::string_view validJson);

// How deep arrays and objects may nest in the JSON the program reads. The
// readers refuse deeper documents: writing, copying or walking a value goes
// one call deeper per level, and 200,000 levels end the process.
constexpr size_t kMaxJsonDepth = 512;

// Whether the text, read as JSON, opens more than kMaxJsonDepth arrays and
// objects inside one another before it ends or stops being valid JSON.
bool jsonNestedTooDeep(std::string_view text);

// Parses the whole text as one JSON value; anything but white space after it
// is an error. Empty input: "unexpected end of JSON input". Nested deeper
// than kMaxJsonDepth: "JSON nested more than 512 levels deep".
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows, as a
// stream decoder does. Empty (or all white space) input: "EOF".
Result<Json> parseFirstJson(std::string_view text);

// Field readers for records. Absent key or null: `out` is left unchanged, no
// error. A value of another JSON type (a string for an integer, a fraction
// for an integer, ...): an error naming the key and the types, e.g.
// "json: cannot unmarshal string into field \"issue\" of type int".
// `obj` must be an object (callers check that first with requireObject).
Error readField(const Json& obj, std::string_view key, std::string& out);
Error readField(const Json& obj, std::string_view key, int64_t& out);
Error readField(const Json& obj, std::string_view key, int& out);
Error readField(const Json& obj, std::string_view key, bool& out);
Error readField(const Json& obj, std::string_view key, double& out);

// The kind of a value as decoding errors name it: "object", "array",
// "string", "number", "bool" or "null".
const char* jsonTypeName(const Json& value);

// An error unless `value` is an object (null is accepted as an empty record
// when allowNull is set), worded like the readers' errors: "json: cannot
// unmarshal array into value of type <what>".
Error requireObject(const Json& value, std::string_view what, bool allowNull = true);

// The same for a list: an error unless `value` is an array or null.
Error requireList(const Json& value, std::string_view what);

// The elements of a list, each read by `read` (an Error(const Json&, T&));
// null is an empty list. Errors are requireList's or the first element's.
template <class T, class Read>
Result<std::vector<T>> readList(const Json& value, std::string_view what, Read read) {
  if (auto err = requireList(value, what)) return err;
  std::vector<T> out;
  if (value.is_null()) return out;
  out.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (auto err = read(element, item)) return err;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tovan
