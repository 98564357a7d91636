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

}  // namespace json
}  // namespace mealtix
