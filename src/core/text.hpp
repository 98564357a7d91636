#pragma once
// UTF-8 text helpers. Lengths count code points unless a name says UTF-16.
// Every function but valid_utf8 and is_space fails with InputError("Невалиден текст.")
// on text that is not well-formed UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace mealtix::text {

bool valid_utf8(std::string_view s);
// Reads the code point at pos and moves pos past it; false (pos unchanged) on any
// ill-formed sequence: overlongs, surrogates, values above U+10FFFF, stray or
// missing continuation bytes.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out);
// Full Unicode case folding ("ß" -> "ss").
std::string casefold(std::string_view s);
// Unicode upper-case and lower-case mapping, code point by code point: the simple
// mapping (utf8proc's), so the length in code points never changes. "ǅ" -> "Ǆ" / "ǆ";
// utf8proc maps "ß" to "ẞ" (never to "SS").
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// Membership in the Unicode White_Space set.
bool is_space(char32_t c);
// Identifiers chosen by the page or made by the till: min to max bytes, each an ASCII
// letter, a digit, '_' or '-'.
bool is_identifier(std::string_view s, std::size_t min, std::size_t max);
// White space removed from both ends.
std::string strip(std::string_view s);
// Stripped, and every inner run of white space made one blank.
std::string collapse(std::string_view s);
std::size_t length(std::string_view s);        // code points
std::size_t utf16_length(std::string_view s);  // UTF-16 code units
// The first n code points.
std::string prefix(std::string_view s, std::size_t n);
// UTF-16 big-endian bytes of the text (used for ordering by code units).
std::string utf16be(std::string_view s);

}  // namespace mealtix::text
