#pragma once
// The one place that turns JSON values into text. Stored and digested text always
// goes through a named form, so that its bytes match what peers compute.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mealtix {

using Json = nlohmann::ordered_json;

namespace json {

// Insertion order, ", " and ": ", non-ASCII kept: ledger columns, RPC results, HTTP bodies.
std::string storage(const Json& value);
// Keys sorted by code point at every level, ", " and ": ", non-ASCII kept.
std::string sorted(const Json& value);
// As sorted, non-ASCII written as \uXXXX (lower-case hex, surrogate pairs above U+FFFF).
std::string sorted_ascii(const Json& value);
// Insertion order, ", " and ": ", non-ASCII escaped.
std::string ascii(const Json& value);
// Sorted, "," and ":", non-ASCII kept.
std::string compact_sorted(const Json& value);
// Insertion order, "," and ":", non-ASCII kept.
std::string compact(const Json& value);

// Strict reading: one JSON value, UTF-8, at most 256 levels deep, nothing after it.
// Fails with InputError("Невалиден JSON.") otherwise.
Json parse(std::string_view text);

// Reading that gives a null value instead of failing.
Json parse_or_null(std::string_view text);

// Reading members of records and requests whose shape is not trusted.
// The member, or null when absent or when the value is not an object.
const Json& member(const Json& object, const char* key);
// A text member, empty when absent or of another type.
std::string text_of(const Json& object, const char* key);
// A member that is exactly true.
bool is_true(const Json& object, const char* key);
// Loose truth of a value: true, a non-zero number, non-empty text or container.
bool truthy(const Json& value);
// Loose truth of a member.
bool flag(const Json& object, const char* key);
// Equal values whatever the order of members (ordered_json's == is order-sensitive);
// a boolean never equals a number.
bool same_unordered(const Json& a, const Json& b);

}  // namespace json
}  // namespace mealtix
