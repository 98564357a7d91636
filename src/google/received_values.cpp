#include "google/received_values.hpp"

#include <limits>

#include "core/text.hpp"

namespace mealtix::received {

std::optional<std::int64_t> integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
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

bool same(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace mealtix::received
