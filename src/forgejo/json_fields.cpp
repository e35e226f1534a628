// Nested and time field readers for Forgejo records (see json_fields.h).
#include "forgejo/json_fields.h"

#include <fmt/format.h>

namespace tovan::forgejo {

namespace {

// Readers for optional fields, built on one lookup: member turns both an absent key and a JSON
// null into a null pointer, which the readers answer with success and an untouched output. A value
// that is present must have the expected type, or the error names the type found and the field.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string jsonTypeName(const Json& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return "null";
}

Error readNestedField(const Json& obj, std::string_view outer, std::string_view inner, std::string& out) {
  const Json* nested = member(obj, outer);
  if (nested == nullptr) return {};
  // With {"user": 5} the text is: json: cannot unmarshal number into field "user" of type object.
  if (!nested->is_object()) {
    return Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type object",
                                   jsonTypeName(*nested), outer));
  }
  if (auto err = readField(*nested, inner, out)) return err;
  return {};
}

Error readTimeField(const Json& obj, std::string_view key, Time& out) {
  const Json* value = member(obj, key);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    return Error::make(
        fmt::format("json: cannot unmarshal {} into field \"{}\" of type time", jsonTypeName(*value), key));
  }
  // Parsed into a local first, so a malformed time leaves out unchanged.
  auto parsed = Time::parseRFC3339(value->get<std::string>());
  if (!parsed) return Error::wrap(fmt::format("field \"{}\"", key), parsed.error());
  out = *parsed;
  return {};
}

}  // namespace tovan::forgejo
