/*
 * Writes JSON values in several fixed layouts, parses text under a nesting limit, and offers
 * lenient lookups and a comparison on parsed values. One recursive writer serves all the layouts,
 * steered by the switches in Form. Parsing checks the depth first and turns the reader's
 * exceptions into InputError. The lookups by key go through member and answer a missing key with
 * null, an empty string or false instead of throwing.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace mealtix::json {

namespace {

// Counts brackets open at the same time: 256 nested arrays are accepted, 257 are refused.
constexpr int kMaxDepth = 256;
constexpr const char* kInvalidJson = "Невалиден JSON.";

// The public functions fill this by position, so the order of the fields matters: {true, false,
// true} means sorted, not ASCII, compact. Without sort_keys the members come out in the order in
// which the Json object iterates.
struct Form {
    bool sort_keys;
    bool ascii;
    bool compact;
};

const char kHex[] = "0123456789abcdef";

// Writes exactly four digits, so unit must fit in 16 bits; write_string splits larger code points
// first.
void append_u(std::string& out, unsigned unit) {
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xF]);
    out.push_back(kHex[(unit >> 8) & 0xF]);
    out.push_back(kHex[(unit >> 4) & 0xF]);
    out.push_back(kHex[unit & 0xF]);
}

void write_string(std::string& out, const std::string& s, const Form& form) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        append_u(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++pos;
            continue;
        }
        char32_t cp;
        // next_code_point moves pos past the character, so this keeps where its bytes begin.
        const std::size_t start = pos;
        // Output must always be valid UTF-8, whatever a caller put in the value.
        if (!text::next_code_point(s, pos, cp)) throw std::invalid_argument("JSON string is not valid UTF-8");
        if (!form.ascii) {
            out.append(s, start, pos - start);
        } else if (cp > 0xFFFF) {
            // Larger code points become a surrogate pair. For U+1F600 the subtraction leaves
            // 0xF600; its upper bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
            cp -= 0x10000;
            append_u(out, 0xD800 + (cp >> 10));
            append_u(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u(out, cp);
        }
    }
    out.push_back('"');
}

// Shortest round-trip digits, laid out positionally for decimal exponents
// -4..15 and in scientific notation (two exponent digits at least) otherwise.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) throw std::invalid_argument("JSON cannot hold NaN or infinity");
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // 1234.5 comes out as 1.2345e+03, which is taken apart below into the digits 12345 and the
    // exponent 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (res.ec != std::errc()) throw std::invalid_argument("number cannot be written");
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    const std::size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int exp = 0;
    const std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exp);

    if (negative) out.push_back('-');
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            // 0.00123 has the digits 123 and the exponent -3, so two zeros go between the point
            // and the digits.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
            // The number of digits before the point. 1234.5 has exponent 3, so the point follows
            // the fourth digit. 1500.0 has only the digits 15, so two zeros fill up the whole
            // part, and the ".0" makes it read back as a float and not as an integer.
            const auto whole = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out.push_back('.');
                out.append(digits, whole, std::string::npos);
            }
        }
        return;
    }
    // Scientific layout: 1e22 has a single digit and gets no point, giving 1e+22; 1.5e-7 gets a
    // padding zero, giving 1.5e-07.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
}

// When the shared length is equal the shorter key comes first, so "ab" sorts before "abc".
bool key_less(const std::string& a, const std::string& b) {
    // Byte order of UTF-8 is code-point order when bytes compare unsigned.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

// Appends to out and calls itself for each element, so the stack grows with the nesting of the
// value. A value that JSON cannot express throws and leaves the text begun so far in out.
void write(std::string& out, const Json& value, const Form& form) {
    const char* item_sep = form.compact ? "," : ", ";
    const char* key_sep = form.compact ? ":" : ": ";
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            // Kept apart from the signed case: 18446744073709551615 fits only the unsigned type
            // and would come out as -1 from the signed one.
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            write_double(out, value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), form);
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += item_sep;
                first = false;
                write(out, item, form);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            // Pointers to the members, so sorting moves only the pairs and neither copies nor
            // reorders the value itself.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                members.emplace_back(&key, &item);
            }
            if (form.sort_keys) {
                std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return key_less(*a.first, *b.first); });
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : members) {
                if (!first) out += item_sep;
                first = false;
                write_string(out, *key, form);
                out += key_sep;
                write(out, *item, form);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
            throw std::invalid_argument("JSON cannot hold binary values");
        case Json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("JSON value cannot be written");
}

// Builds in a local string, so a throw halfway through never hands partial text to a caller.
std::string write(const Json& value, const Form& form) {
    std::string out;
    write(out, value, form);
    return out;
}

}  // namespace

std::string storage(const Json& value) { return write(value, {false, false, false}); }
std::string sorted(const Json& value) { return write(value, {true, false, false}); }
std::string sorted_ascii(const Json& value) { return write(value, {true, true, false}); }
std::string ascii(const Json& value) { return write(value, {false, true, false}); }
std::string compact_sorted(const Json& value) { return write(value, {true, false, true}); }
std::string compact(const Json& value) { return write(value, {false, false, true}); }

// The deepest nesting of arrays and objects, found by one pass over the bytes
// (brackets inside strings do not count). Malformed text is left to the reader.
int nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // A stray closing bracket takes depth below zero, and later openings are then counted
            // too low. That does no harm, since the reader rejects the text at that bracket.
            --depth;
        }
    }
    return deepest;
}

Json parse(std::string_view text) {
    // The reader would skip a leading byte-order mark; it is not JSON white space.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") throw InputError(kInvalidJson);
    // The reader is not recursive, but the limit keeps every later walk over the
    // value (writing, comparing, destroying) shallow. Checked before reading, so the
    // reader runs without a callback on every ledger column.
    if (nesting(text) > kMaxDepth) throw InputError(kInvalidJson);
    try {
        // Json::exception also covers numbers out of range, such as 1e999, so these end in the
        // same InputError as bad syntax.
        return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const Json::exception&) {
        throw InputError(kInvalidJson);
    }
}

// Malformed text and the literal null give the same result, so a caller that must tell them apart
// needs parse. Exceptions other than InputError pass through.
Json parse_or_null(std::string_view text) {
    try {
        return parse(text);
    } catch (const InputError&) {
        return nullptr;
    }
}

// Returns a reference into object, or to one shared null when object is no object or lacks the
// key. The reference must not outlive object, so do not keep it when passing a temporary. An
// absent key and an explicit null look alike.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Nothing is converted: the number 5 gives an empty string, just as a missing key does.
std::string text_of(const Json& object, const char* key) {
    const Json& v = member(object, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Stricter than flag: the number 1 and the string "true" are false here but true there.
bool is_true(const Json& object, const char* key) {
    const Json& v = member(object, key);
    return v.is_boolean() && v.get<bool>();
}

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Unsigned values come here too. The conversion to the signed type keeps all 64 bits, so a
    // large non-zero value cannot turn into zero.
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // Json::empty() is false for every string, even "".
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Null ends here, which is how flag answers false for a missing key.
    return false;
}

bool flag(const Json& object, const char* key) { return truthy(member(object, key)); }

// Member order is ignored at every level, but arrays are compared position by position: [1, 2] and
// [2, 1] differ.
bool same_unordered(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Keys are unique within an object, so with equal sizes it is enough to find every key of
        // a in b; no second pass from b is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_unordered(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_unordered(a[i], b[i])) return false;
        return true;
    }
    // A boolean equals only a boolean, so true and 1 differ. Numbers are compared by value across
    // their types, so 1 and 1.0 are the same.
    if (a.is_boolean() != b.is_boolean()) return false;
    return a == b;
}

}  // namespace mealtix::json
