// Field readers for the Forgejo records beyond the plain ones of core/json.h:
// a string inside a nested object ("user"."login", "head"."ref") and an
// RFC 3339 timestamp.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace tovan::forgejo {

// obj[outer][inner] as text. Absent or null at either level: `out` unchanged.
// A non-object `outer` or a non-string `inner` is an error.
Error readNestedField(const Json& obj, std::string_view outer, std::string_view inner, std::string& out);

// obj[key] as an RFC 3339 time, keeping its offset. Absent or null: `out`
// unchanged (the zero time). A non-string or malformed value is an error.
Error readTimeField(const Json& obj, std::string_view key, Time& out);

// The JSON type name used in decoding errors: "string", "number", "array"...
std::string jsonTypeName(const Json& value);

}  // namespace tovan::forgejo
