/*
 * Tests the stored type of a JSON value before reading it, so that a value of another type gives
 * nullopt or false instead of an exception; the range tests build on the integer reader.
 */
#include "google/received_values.hpp"

#include <limits>

#include "core/text.hpp"

namespace mealtix::received {

std::optional<std::int64_t> integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // 2^63, one above the signed maximum, is refused here; the cast below would make it
        // negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool integer_in(const Json& value, std::int64_t low, std::int64_t high) {
    const auto n = integer(value);
    return n && *n >= low && *n <= high;
}

bool is_one(const Json& value) { return integer_in(value, 1, 1); }

bool text_within(const Json& value, std::size_t max) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    // A code point takes at least one byte.
    return s.size() <= max || text::length(s) <= max;
}

bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }


}  // namespace mealtix::received
