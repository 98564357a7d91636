/*
 * Pins down the text helpers by example. Most tests walk a table of inputs and expected results in
 * one loop and stream the input into the failure message, so that a broken row can be found.
 * Literals with an embedded zero byte carry the s suffix, because a plain literal turned into a
 * std::string would end at that zero. The refusal test runs the throwing helpers over the same
 * malformed texts, so a new helper of that kind needs a row in its table.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace mealtix::text {
namespace {

using namespace std::string_literals;

TEST(Text, ValidUtf8IsStrict) {
    // The refused rows cover one kind of fault after another, near the limits of each. An overlong
    // form is refused even when its value is a real character: F0 82 82 AC carries the bits of
    // U+20AC in four bytes where three are enough.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"Иван Петров", true},
        {"a\0b"s, true},
        {"\x7f", true},
        {"\xef\xbf\xbf", true},          // U+FFFF
        {"\xf0\x9f\x98\x80", true},      // 😀
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\x80", false},                 // stray continuation
        {"\xd0", false},                 // cut short
        {"\xd0\x98\xd0", false},
        {"\xe2\x82", false},
        {"\xc0\xaf", false},             // overlong "/"
        {"\xc1\xbf", false},
        {"\xe0\x80\xaf", false},
        {"\xf0\x82\x82\xac", false},
        {"\xed\xa0\x80", false},         // surrogate U+D800
        {"\xed\xbf\xbf", false},         // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xd0\x41", false},             // bad continuation
    };
    for (const auto& [s, valid] : cases) {
        // PrintToString escapes the bytes, since malformed text streamed raw could garble the
        // report.
        EXPECT_EQ(valid_utf8(s), valid) << testing::PrintToString(s);
    }
}

TEST(Text, CasefoldIsFullFolding) {
    // Folding may change the number of code points: "ß" becomes two letters, and "İ" becomes i
    // followed by the combining dot U+0307. Both small sigmas, the final ς and σ, fold to σ, which
    // is why the two Greek rows share one result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ß", "ss"},
        {"Straße", "strasse"},
        {"ΣΑΣ", "σασ"},
        {"σας", "σασ"},
        {"ИВАН ПЕТРОВ", "иван петров"},
        {"Ёлка", "ёлка"},
        {"ﬁ", "fi"},
        {"İ", "i\u0307"},
        {"\u212b", "\u00e5"},            // Angstrom sign folds to å
        {"a\0B"s, "a\0b"s},
        // Nothing but folding: no composition, decomposition or mark reordering.
        {"\u00e9", "\u00e9"},
        {"e\u0301", "e\u0301"},
        {"a\u0301\u0323", "a\u0301\u0323"},
        {"\ud55c", "\ud55c"},            // Hangul syllable stays whole
        {"😀 1Б", "😀 1б"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(casefold(in), out) << in;
    }
    // This is how a caseless comparison is made: fold both sides, then compare the bytes.
    EXPECT_EQ(casefold("Иван"), casefold("иван"));
    EXPECT_EQ(casefold("ΣΑΣ"), casefold("σας"));
}

TEST(Text, UpperAndLowerMapEachCodePoint) {
    // Rows where the simple mapping parts from folding matter most here: lower("İ") is a plain "i"
    // with no combining dot, and "ß" stays one code point both ways. "ǅ" is title case, so it
    // changes in both directions.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // text, upper, lower
        {"Иван Петров", "ИВАН ПЕТРОВ", "иван петров"},
        {"1б", "1Б", "1б"},
        {"валидно", "ВАЛИДНО", "валидно"},
        {"ǅ", "Ǆ", "ǆ"},
        {"ß", "ẞ", "ß"},
        {"İi", "İI", "ii"},
        {"😀a", "😀A", "😀a"},
    };
    for (const auto& [in, up, low] : cases) {
        EXPECT_EQ(upper(in), up) << in;
        EXPECT_EQ(lower(in), low) << in;
    }
}

TEST(Text, IsSpaceIsTheWhiteSpaceSet) {
    // The run U+2000 to U+200A is sampled at both ends and twice inside, so a range with a wrong
    // limit fails here or among the near misses U+1FFF and U+200B.
    const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                          0x2000, 0x2001, 0x2005, 0x200A, 0x2028, 0x2029,
                                          0x202F, 0x205F, 0x3000};
    // The cast prints the code point as a number; C++20 deletes the narrow stream operator for
    // char32_t.
    for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    // Near misses: controls, format characters and zero-width characters are not white space.
    const std::vector<char32_t> others = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0xA1,
                                          0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                                          0x2060, 0x3001, 0xFEFF, 0x10020};
    // 0x10020 has 0x0020 in its low 16 bits, so a test that cut code points to 16 bits would take
    // it for a blank.
    for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, StripAndCollapse) {
    // strip leaves inner runs exactly as they were, line breaks included, while collapse puts one
    // ASCII blank in place of a run even if the run mixes kinds: U+00A0, U+2003 and U+202F between
    // a and b become a single " ".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // text, strip, collapse
        {"  Иван   Петров \u00a0", "Иван   Петров", "Иван Петров"},
        {"\u3000Мария\u3000Георгиева\u3000", "Мария\u3000Георгиева", "Мария Георгиева"},
        {"\t\n 1 \r\n А \v\f", "1 \r\n А", "1 А"},
        {"a\u00a0\u2003\u202fb", "a\u00a0\u2003\u202fb", "a b"},
        {"\u0085x\u2028", "x", "x"},
        {"a\u200bb", "a\u200bb", "a\u200bb"},    // zero-width space is kept
        {" \u00a0\u3000 ", "", ""},
        {"", "", ""},
        {"Петров", "Петров", "Петров"},
    };
    for (const auto& [in, stripped, collapsed] : cases) {
        EXPECT_EQ(strip(in), stripped) << in;
        EXPECT_EQ(collapse(in), collapsed) << in;
    }
}

TEST(Text, LengthsAndPrefix) {
    // Neither length counts what a reader sees as one sign. The thumb with a skin tone is two code
    // points, each a surrogate pair in UTF-16, hence 2 and 4; the flag is built from two code
    // points in the same way.
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
        // text, code points, UTF-16 units
        {"", 0, 0},
        {"Иван", 4, 4},
        {"😀", 1, 2},
        {"a😀б", 3, 4},
        {"👍🏽", 2, 4},
        {"🇧🇬", 2, 4},
        {"e\u0301", 2, 2},
        {"\U0010FFFF\uffff", 2, 3},
    };
    for (const auto& [in, points, units] : cases) {
        EXPECT_EQ(length(in), points) << in;
        EXPECT_EQ(utf16_length(in), units) << in;
    }

    // A count past the end gives the whole text and is no error. The cut falls between code
    // points, so a four-byte emoji is kept or dropped as a whole.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> prefixes = {
        {"Иван Петров", 4, "Иван"},
        {"😀😀a", 1, "😀"},
        {"😀😀a", 2, "😀😀"},
        {"abc", 0, ""},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"", 5, ""},
    };
    for (const auto& [in, n, out] : prefixes) {
        EXPECT_EQ(prefix(in, n), out) << in << " " << n;
    }
}

TEST(Text, Utf16BigEndian) {
    EXPECT_EQ(utf16be(""), "");
    EXPECT_EQ(utf16be("A"), "\x00\x41"s);
    EXPECT_EQ(utf16be("Я"), "\x04\x2f"s);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to D800 and its lower
    // ten, 0x200, to DC00, which gives D83D DE00.
    EXPECT_EQ(utf16be("😀"), "\xd8\x3d\xde\x00"s);
    EXPECT_EQ(utf16be("\U0010FFFF"), "\xdb\xff\xdf\xff"s);
    // Code-unit order differs from code-point order above U+FFFF.
    EXPECT_LT(utf16be("😀"), utf16be("\uff21"));
    // Plain UTF-8 bytes sort as code points do: F0 of U+1F600 comes after EF of U+FF21. In UTF-16
    // the same two start with D8 and FF, so the order turns round.
    EXPECT_GT(std::string("😀"), std::string("\uff21"));
}

TEST(Text, InvalidTextIsRefused) {
    const std::vector<std::pair<const char*, std::function<void(std::string_view)>>> calls = {
        {"casefold", [](std::string_view s) { casefold(s); }},
        {"upper", [](std::string_view s) { upper(s); }},
        {"lower", [](std::string_view s) { lower(s); }},
        {"strip", [](std::string_view s) { strip(s); }},
        {"collapse", [](std::string_view s) { collapse(s); }},
        {"length", [](std::string_view s) { length(s); }},
        {"utf16_length", [](std::string_view s) { utf16_length(s); }},
        {"prefix", [](std::string_view s) { prefix(s, 1); }},  // bad bytes after the prefix too
        {"utf16be", [](std::string_view s) { utf16be(s); }},
    };
    // Three of the four texts start with well-formed characters, so a helper that stops early or
    // looks only at the first bytes would let them through.
    for (const std::string bad : {"ab\xff", "\xed\xa0\x80", " \xd0", "x\xc0\xaf "}) {
        for (const auto& [name, call] : calls) {
            // Caught by hand rather than with EXPECT_THROW because the message is checked too. An
            // exception of another type leaves the loop and fails the test.
            try {
                call(bad);
                ADD_FAILURE() << name << " accepted " << testing::PrintToString(bad);
            } catch (const InputError& e) {
                EXPECT_STREQ(e.what(), "Невалиден текст.") << name;
            }
        }
    }
}

}  // namespace
TEST(Text, Identifier) {
    // The text is six bytes long and both limits are inclusive: a maximum of 6 takes it, 5 does
    // not.
    EXPECT_TRUE(is_identifier("Ab_9-z", 1, 6));
    EXPECT_FALSE(is_identifier("Ab_9-z", 1, 5));  // too long
    EXPECT_FALSE(is_identifier("", 1, 5));
    EXPECT_TRUE(is_identifier("", 0, 5));
    // The fourth entry is a Cyrillic letter followed by b: a letter, but not an ASCII one.
    for (const char* bad : {"a b", "a.b", "a/b", "\xd0\xb0b", "a\nb"}) EXPECT_FALSE(is_identifier(bad, 1, 10)) << bad;
}

}  // namespace mealtix::text
