/*
 * Table-driven tests that fix the exact bytes of the six JSON writers and the line between text
 * the strict reader accepts and text it refuses. A writer is held in a Form, so one loop can send
 * a value through a single form or through all of them and name the one that failed. Inputs of the
 * writing tests come from the library's own Json::parse or from literals, so those tests do not
 * depend on json::parse. The round-trip test then joins reader and writers, and the last test
 * covers loose truth.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace mealtix {
namespace {

using Writer = std::string (*)(const Json&);

// The name is more than a label for failure messages: EscapesTheSameInEveryForm derives the
// expected separator from its "compact" prefix, so renaming a form can change what that test
// expects.
struct Form {
    const char* name;
    Writer write;
};

const Form kStorage{"storage", json::storage};
const Form kSorted{"sorted", json::sorted};
const Form kSortedAscii{"sorted_ascii", json::sorted_ascii};
const Form kAscii{"ascii", json::ascii};
const Form kCompactSorted{"compact_sorted", json::compact_sorted};
const Form kCompact{"compact", json::compact};
// The escaping, refusal and round-trip tests loop over this array; a writer left out of it escapes
// all three.
const Form kAllForms[] = {kStorage, kSorted, kSortedAscii, kAscii, kCompactSorted, kCompact};

struct Example {
    Json value;
    Form form;
    std::string expected;
};

// Insertion order differs from sorted order at both levels. By code point the outer keys go B
// (U+0042), a (U+0061), b (U+0062), Я (U+042F), and inside the array c goes before d, so a writer
// that sorts only the top level is caught.
Json nested() {
    return Json::parse(R"({"b": 1, "a": [true, null, {"d": "x", "c": 2.5}], "Я": {}, "B": []})");
}

// Keys in insertion order z, é (U+00E9), 😀 (U+1F600), Ａ (U+FF21), Я (U+042F).
// Code-point order puts Ａ before 😀, which UTF-16 order would not; signed byte
// comparison would put every non-ASCII key before "z".
Json wide_keys() {
    // UTF-8 bytes compared as unsigned values follow code-point order: Ａ starts with EF and 😀 with
    // F0. In UTF-16 the first unit of 😀 is D83D, which is below FF21 and would reverse the two.
    return Json::parse(R"({"😀": 1, "z": 2, "Ａ": 3, "é": 4, "Я": 5})");
}

// Besides order and separators, the table checks that empty containers get no inner space in
// either spacing and that 64-bit limits keep every digit, which a detour through double would
// lose. The surrogate pair of U+10FFFF is the highest one: 10FFFF - 10000 = FFFFF, whose two
// ten-bit halves are 3FF and 3FF, giving D800 + 3FF = dbff and DC00 + 3FF = dfff.
TEST(JsonWrite, FormsByteForByte) {
    const std::vector<Example> examples = {
        {nested(), kStorage, R"({"b": 1, "a": [true, null, {"d": "x", "c": 2.5}], "Я": {}, "B": []})"},
        {nested(), kSorted, R"({"B": [], "a": [true, null, {"c": 2.5, "d": "x"}], "b": 1, "Я": {}})"},
        {nested(), kSortedAscii,
         R"({"B": [], "a": [true, null, {"c": 2.5, "d": "x"}], "b": 1, "\u042f": {}})"},
        {nested(), kAscii, R"({"b": 1, "a": [true, null, {"d": "x", "c": 2.5}], "\u042f": {}, "B": []})"},
        {nested(), kCompactSorted, R"({"B":[],"a":[true,null,{"c":2.5,"d":"x"}],"b":1,"Я":{}})"},
        {nested(), kCompact, R"({"b":1,"a":[true,null,{"d":"x","c":2.5}],"Я":{},"B":[]})"},

        {wide_keys(), kSorted, R"({"z": 2, "é": 4, "Я": 5, "Ａ": 3, "😀": 1})"},
        {wide_keys(), kSortedAscii,
         R"({"z": 2, "\u00e9": 4, "\u042f": 5, "\uff21": 3, "\ud83d\ude00": 1})"},
        {wide_keys(), kCompact, R"({"😀":1,"z":2,"Ａ":3,"é":4,"Я":5})"},
        {Json::parse(R"({"b": 1, "A": 2, "a": 3, "B": 4})"), kCompactSorted, R"({"A":2,"B":4,"a":3,"b":1})"},
        // Sorting reaches objects inside arrays inside objects.
        {Json::parse(R"({"y": [[{"b": 1, "a": 2}]], "x": {"d": {"f": 1, "e": 2}}})"), kCompactSorted,
         R"({"x":{"d":{"e":2,"f":1}},"y":[[{"a":2,"b":1}]]})"},

        {Json::object(), kStorage, "{}"},
        {Json::array(), kStorage, "[]"},
        {Json::parse(R"([{}, [], [[]]])"), kStorage, "[{}, [], [[]]]"},
        {Json::parse(R"([{}, [], [[]]])"), kCompact, "[{},[],[[]]]"},
        {Json::parse(R"({"a": {}})"), kSorted, R"({"a": {}})"},

        {Json(std::numeric_limits<std::int64_t>::min()), kStorage, "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), kStorage, "18446744073709551615"},
        {Json(0), kCompact, "0"},
        {Json(false), kStorage, "false"},
        {Json(nullptr), kAscii, "null"},

        // Non-ASCII kept or escaped; above U+FFFF as a surrogate pair, lower-case hex.
        {Json("Иван € 😀"), kStorage, "\"Иван € 😀\""},
        {Json("Иван € 😀"), kAscii, R"("\u0418\u0432\u0430\u043d \u20ac \ud83d\ude00")"},
        {Json("\U0010FFFF"), kSortedAscii, R"("\udbff\udfff")"},
        {Json::parse(R"({"ключ": "ё"})"), kAscii, R"({"\u043a\u043b\u044e\u0447": "\u0451"})"},
        {Json::parse(R"({"ключ": "ё"})"), kCompactSorted, R"({"ключ":"ё"})"},
    };
    for (const auto& [value, form, expected] : examples) {
        // The message uses the library's dump(), so a failure shows the value independently of the
        // writer being tested.
        EXPECT_EQ(form.write(value), expected) << form.name << " of " << value.dump();
    }
}

// The input is pure ASCII, so forms that escape non-ASCII must agree with those that keep it. The
// NUL is appended as a char because a string built from a C literal would stop at it.
TEST(JsonWrite, EscapesTheSameInEveryForm) {
    // Quote, backslash and controls are escaped; "/" and U+007F are not.
    const Json value = Json::object({{"k\"\n", std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f") + '\0'}});
    const std::string key = R"("k\"\n")";
    const std::string text = "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\\u0000\"";
    for (const auto& form : kAllForms) {
        // With a single member no item separator appears, so the colon is the only place where
        // spaced and compact forms differ here.
        const bool compact = std::string(form.name).starts_with("compact");
        EXPECT_EQ(form.write(value), "{" + key + (compact ? ":" : ": ") + text + "}") << form.name;
    }
}

// A whole double keeps ".0" so that it reads back as a double and not as an integer. The cases sit
// on both sides of each switch of notation: 1e15 is written in full but 1e16 as "1e+16", and
// 0.0001 stays plain but 0.00001 becomes "1e-05", with at least two exponent digits.
TEST(JsonWrite, DoublesShortestWithPointOrExponent) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},
        {3.6, "3.6"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e+16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {123.456, "123.456"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {1e22, "1e+22"},
        {1.5e20, "1.5e+20"},
        {1.234e-07, "1.234e-07"},
        {-1e100, "-1e+100"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(json::storage(Json(value)), expected);
        EXPECT_EQ(json::compact(Json(value)), expected);
        // The text reads back to the very same double.
        double back = 1;
        // from_chars leaves its target untouched on failure, so back keeps its starting 1, a value
        // absent from the table, and the comparison below fails.
        std::from_chars(expected.data(), expected.data() + expected.size(), back);
        EXPECT_EQ(back, value) << expected;
        // -0.0 == 0.0 holds, so a lost minus sign shows up only through signbit.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << expected;
    }
}

// Forms that escape non-ASCII and forms that keep it must refuse alike. The infinity inside an
// array proves that the check reaches nested values, and the object with a bad key that keys are
// checked as well as texts.
TEST(JsonWrite, RefusesWhatJsonCannotHold) {
    const std::vector<Json> bad = {
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json(std::numeric_limits<double>::infinity()),
        Json::array({1, -std::numeric_limits<double>::infinity()}),
        Json::binary({1, 2, 3}),
        Json("\xff"),                                  // not UTF-8
        Json("\xed\xa0\x80"),                          // encoded surrogate
        Json::object({{"\xc0\xaf", 1}}),               // overlong key
    };
    for (const auto& value : bad) {
        for (const auto& form : kAllForms) {
            EXPECT_THROW(form.write(value), std::invalid_argument) << form.name;
        }
    }
}

// nest(3) gives "[[[]]]", which is three levels deep.
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The last two inputs are one level over the limit of 256. The mixed one counts 128 arrays, one
// object and 128 more arrays, 257 in all, so objects must use up depth just as arrays do. Others
// are near misses: 1e400 overflows a double, and a vertical tab or a byte order mark is not JSON
// whitespace.
TEST(JsonParse, Refusals) {
    const std::vector<std::string> bad = {
        "",
        " \n ",
        "[1] x",
        "[1][2]",
        "{} {}",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        R"("\ud800")",
        R"("\udc00\ud800")",
        "NaN",
        "[Infinity]",
        "-Infinity",
        "1e400",
        "/* note */ 1",
        "[1] // note",
        "[1,]",
        "{\"a\": 1,}",
        "{'a': 1}",
        "01",
        "\"tab\there\"",
        "\xEF\xBB\xBF{}",
        "\v1",
        nest(257),
        std::string(128, '[') + "{\"a\": " + nest(128) + "}" + std::string(128, ']'),
    };
    for (const auto& text : bad) {
        try {
            json::parse(text);
            // ADD_FAILURE records the failure without throwing, so the remaining inputs still run;
            // cutting the text at 60 bytes keeps the deeply nested ones readable.
            ADD_FAILURE() << "accepted: " << text.substr(0, 60);
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), "Невалиден JSON.");
        }
        EXPECT_TRUE(json::parse_or_null(text).is_null());
    }
}

// Exactly 256 levels pass, as arrays alone and as 127 arrays, one object and 128 arrays.
TEST(JsonParse, DepthLimit) {
    EXPECT_EQ(json::compact(json::parse(nest(256))), nest(256));
    const std::string mixed = std::string(127, '[') + "{\"a\": " + nest(128) + "}" + std::string(127, ']');
    EXPECT_NO_THROW(json::parse(mixed));
    // A huge well-formed body is refused, and no walk over it runs out of stack.
    EXPECT_THROW(json::parse(nest(12'500'000)), InputError);
}

// Text is read and written again in the storage form, so differences in the expected column are
// normalisation: outer whitespace goes, "1E2" becomes 100.0, and escapes turn into plain
// characters except where JSON demands them.
TEST(JsonParse, RoundTrips) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"b": 1, "a": [1.5, -0.0, 1.0, -7, 1e-05], "c": {"x": null, "y": false}})",
         R"({"b": 1, "a": [1.5, -0.0, 1.0, -7, 1e-05], "c": {"x": null, "y": false}})"},
        {" \t\r\n 42 \n", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        // Beyond 64 bits an integer becomes a double.
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"1E2", "100.0"},
        {R"("\u00e9\ud83d\ude00\/\u0000")", "\"é😀/\\u0000\""},
        {R"("Иван")", R"("Иван")"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::storage(json::parse(text)), expected) << text;
    }
    EXPECT_TRUE(json::parse("3").is_number_integer());
    EXPECT_TRUE(json::parse("3.0").is_number_float());
    // Escaped and literal spellings must give equal keys and values, or the same member could
    // appear under two names.
    EXPECT_EQ(json::parse(R"({"ключ": "😀"})"), json::parse(R"({"\u043a\u043b\u044e\u0447": "\ud83d\ude00"})"));

    const Json value = json::parse(R"({"z": [1, 2.25, "ж\n"], "a": {"q": true}})");
    for (const auto& form : kAllForms) {
        // Sorted forms change the order of members, not the value.
        EXPECT_EQ(json::sorted(json::parse(form.write(value))), json::sorted(value)) << form.name;
    }
    EXPECT_EQ(json::parse_or_null("[1]"), Json::array({1}));
}

}  // namespace
}  // namespace mealtix

namespace mealtix {
namespace {

// Truth depends on emptiness, not content: "0" is true as non-empty text, and an array or object
// holding just a zero is true as well.
TEST(JsonTruth, LooseTruthOfValues) {
    const std::pair<Json, bool> cases[] = {
        {nullptr, false}, {false, false}, {true, true},  {0, false},           {-1, true},
        {0.0, false},     {"", false},    {"0", true},   {Json::array(), false}, {Json::array({0}), true},
        {Json::object(), false}, {Json{{"a", 0}}, true},
    };
    for (const auto& [value, truth] : cases) EXPECT_EQ(json::truthy(value), truth) << value;
}

}  // namespace
}  // namespace mealtix
