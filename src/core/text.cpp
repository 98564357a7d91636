/*
 * Checks and transforms UTF-8 text by code point. One strict decoder, next_code_point, stands
 * under all of it except the byte-wise identifier check: some functions walk the text with it
 * directly, others decode the whole string first. The transforming and measuring functions throw
 * InputError on malformed input, while the yes-or-no checks return false. Case changes come from
 * utf8proc, and nothing is kept between calls.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace mealtix::text {

// Reads the code point at pos and moves pos past it. The caller must ensure pos < s.size(). On
// false, pos and out are unchanged. Example: D0 98 gives 0x10, then (0x10 << 6) | 0x18 = U+0418.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        pos += 1;
        return true;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() - pos < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past Unicode's end (F4 90 80
    // 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    pos += len;
    return true;
}

namespace {

constexpr const char* kInvalidText = "Невалиден текст.";

std::u32string decode(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is enough room.
    out.reserve(s.size());
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        if (!next_code_point(s, pos, cp)) throw InputError(kInvalidText);
        out.push_back(cp);
    }
    return out;
}

// The reverse of next_code_point, without checks of its own: U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Maps one code point to exactly one, so a letter whose other case needs several cannot expand
// here; the byte length may still change.
template <typename Map>
std::string map_each(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : decode(s)) {
        append(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        if (!next_code_point(s, pos, cp)) return false;
    }
    return true;
}

// Unlike lower, folding can turn one character into several, as ß into ss.
std::string casefold(std::string_view s) {
    if (!valid_utf8(s)) throw InputError(kInvalidText);
    if (s.empty()) return {};
    // Folding only: without COMPOSE/DECOMPOSE utf8proc neither normalises nor
    // reorders combining marks, so text that needs no folding comes back as is.
    utf8proc_uint8_t* folded = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                     static_cast<utf8proc_ssize_t>(s.size()), &folded, UTF8PROC_CASEFOLD);
    // Takes ownership before the error check, so the buffer that utf8proc allocated is freed on
    // each way out.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
    if (n < 0) throw InputError(kInvalidText);
    return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
}

std::string upper(std::string_view s) { return map_each(s, utf8proc_toupper); }

std::string lower(std::string_view s) { return map_each(s, utf8proc_tolower); }

// The zero-width space U+200B is not counted as a space.
bool is_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string strip(std::string_view s) {
    // begin == s.size() means that no visible character has been found yet. For "  ab " begin
    // becomes 2 and end 4; for blank text begin stays at or above end.
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        const std::size_t at = pos;
        if (!next_code_point(s, pos, cp)) throw InputError(kInvalidText);
        if (!is_space(cp)) {
            if (begin == s.size()) begin = at;
            end = pos;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

std::string collapse(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        const std::size_t at = pos;
        if (!next_code_point(s, pos, cp)) throw InputError(kInvalidText);
        if (is_space(cp)) {
            // Leading space is dropped because out is still empty, and a trailing gap is never
            // written: " a \t b " becomes "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.append(s.substr(at, pos - at));
    }
    return out;
}

// Counts code points, so a letter and a separate combining mark are two.
std::size_t length(std::string_view s) { return decode(s).size(); }

std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    for (char32_t cp : decode(s)) units += cp > 0xFFFF ? 2 : 1;
    return units;
}

std::string prefix(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    char32_t cp;
    // The whole text is checked, not only the part kept.
    std::size_t cut = s.size();
    for (std::size_t count = 0; pos < s.size(); ++count) {
        // Tested before decoding, so cut falls on a character boundary: for "Иван" and n = 2 it is
        // byte 4. A text of n or fewer code points is kept whole.
        if (count == n) cut = pos;
        if (!next_code_point(s, pos, cp)) throw InputError(kInvalidText);
    }
    return std::string(s.substr(0, cut));
}

// Writes the high byte first and adds no byte order mark.
std::string utf16be(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    const auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    };
    for (char32_t cp : decode(s)) {
        if (cp > 0xFFFF) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Accepted characters are one byte each, so min and max can be compared with the byte count. Empty
// text passes when min is 0.
bool is_identifier(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace mealtix::text
