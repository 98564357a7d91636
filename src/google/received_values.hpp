#pragma once
// Reading values of a received snapshot whose shape is not trusted: exact integers
// (a boolean or a fraction is none), texts bounded in code points, and equality of
// values that ignores the order of object members.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace mealtix::received {

// The value when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> integer(const Json& value);
bool integer_in(const Json& value, std::int64_t low, std::int64_t high);
// The integer 1 (feature versions).
bool is_one(const Json& value);
// Text of at most max code points.
bool text_within(const Json& value, std::size_t max);
bool non_empty_text(const Json& value);

}  // namespace mealtix::received
