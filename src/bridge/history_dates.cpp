/*
 * Turns the mixed date values of sales and history entries (epoch milliseconds, ISO texts, dotted
 * day-first texts) into either an ISO date-time with offset or a Sofia calendar day. Values are
 * read into microsecond time points, kept apart by type as instants or wall-clock times, and a
 * failed read travels up as nullopt until a public function turns it into empty text. The
 * cancellation lookup tries its sources in order of preference and passes each candidate through
 * known_date, so all of them obey the same rules. The history lookup parses for itself, because it
 * needs only a day and can accept texts without a time or an offset.
 */
#include "bridge/history_dates.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace mealtix::history_dates {

namespace {

using json::is_true;
using json::member;
using json::text_of;

using namespace std::chrono;
using Us = sys_time<microseconds>;
using LocalUs = local_time<microseconds>;

// Instants of years 1 to 9999, the range that the history's readers accept.
const Us kFirst{sys_days{year{1} / January / 1}};
// Exclusive bound: 253402300799999 ms is the last whole millisecond accepted, and 253402300800000
// is refused.
const Us kEnd{sys_days{year{10000} / January / 1}};

// Milliseconds since the epoch as an instant; nullopt when not a number or out of range.
std::optional<Us> from_ms(const Json& v) {
    const std::int64_t first_ms = duration_cast<milliseconds>(kFirst.time_since_epoch()).count();
    const std::int64_t end_ms = duration_cast<milliseconds>(kEnd.time_since_epoch()).count();
    // The JSON library reports unsigned values as integers too, so they are excluded here and get
    // their own branch; reading a huge one as int64 could turn it negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const std::int64_t ms = v.get<std::int64_t>();
        // The range check comes before the multiplication by 1000, which could otherwise overflow.
        if (ms < first_ms || ms >= end_ms) return std::nullopt;
        return Us{microseconds{ms * 1000}};
    }
    if (v.is_number_unsigned()) {
        const std::uint64_t ms = v.get<std::uint64_t>();
        if (ms >= static_cast<std::uint64_t>(end_ms)) return std::nullopt;
        return Us{microseconds{static_cast<std::int64_t>(ms) * 1000}};
    }
    if (v.is_number_float()) {
        // Fractions of a millisecond survive to the microsecond: 1797495931000.25 ends in .000250
        // seconds. The finite and range checks must precede the cast, since casting an
        // out-of-range double to an integer is undefined.
        const double us = std::nearbyint(v.get<double>() * 1000.0);
        if (!std::isfinite(us) || us < static_cast<double>(kFirst.time_since_epoch().count()) ||
            us >= static_cast<double>(kEnd.time_since_epoch().count()))
            return std::nullopt;
        return Us{microseconds{static_cast<std::int64_t>(us)}};
    }
    return std::nullopt;
}

// Booleans are not numbers to the JSON library, so they give false here, as texts and null do.
bool positive(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
    if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
    if (v.is_number_float()) return v.get<double>() > 0;
    return false;
}

// The calendar, and with it the zone's last-Sunday rule, repeats every 400 years, a
// whole number of weeks. Shifting by whole cycles brings any year into the range the
// clock's time points can hold.
constexpr days kCycle{146097};

// Floor division, so that the shifted year always lands in 1800 to 2199: 2026 gives 0, 2200 gives
// 1, 1799 gives -1 and 9999 gives 20 (read as 1999). Plain division would give 0 for 1799 and
// leave it outside.
std::int64_t cycles_from_base(int y) {
    const int d = y - 1800;
    return d >= 0 ? d / 400 : -((-d + 399) / 400);
}

// The same number of cycles is taken off before the conversion and put back after it, so only the
// zone's offset remains as the difference.
LocalUs sofia_local(Us t) {
    const std::int64_t k = cycles_from_base(static_cast<int>(year_month_day{floor<days>(t)}.year()));
    const Us shifted = t - kCycle * k;
    return clock::to_sofia(clock::TimePoint{shifted}) + kCycle * k;
}

// Offset of a Sofia wall-clock time: the earlier one in the repeated autumn hour, the
// winter one in the missing spring hour.
seconds sofia_offset_of(LocalUs local) {
    const std::int64_t k = cycles_from_base(static_cast<int>(year_month_day{floor<days>(local)}.year()));
    // The offset is wall time minus instant, both in the shifted cycle, so the shift cancels out:
    // 17.12.2026 10:25 maps to 08:25 UTC and gives two hours.
    const LocalUs shifted = local - kCycle * k;
    const Us instant = floor<microseconds>(clock::from_sofia(shifted));
    return floor<seconds>(shifted.time_since_epoch() - instant.time_since_epoch());
}

// One or two ASCII digits at pos (the forms staff and the sheets write, "7.01.2026 9:05" too).
bool small_number(std::string_view s, std::size_t& pos, int& out) {
    const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    if (!digit(pos)) return false;
    out = s[pos++] - '0';
    // At most two digits are consumed; a third one stays at pos and fails the caller's check for a
    // separator or the end.
    if (digit(pos)) out = out * 10 + (s[pos++] - '0');
    return true;
}

// DD.MM.YYYY, then with_time: a blank and HH:MM or HH:MM:SS. The whole text must match.
std::optional<LocalUs> read_dotted(std::string_view s, bool with_time) {
    std::size_t pos = 0;
    int d, m, h = 0, mi = 0, sec = 0;
    if (!small_number(s, pos, d) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    if (!small_number(s, pos, m) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    if (pos + 4 > s.size()) return std::nullopt;
    int y = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        y = y * 10 + (s[i] - '0');
    }
    pos += 4;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // Rejects year 0000 and days that the calendar lacks, such as 31.02, before they are converted
    // to a day count.
    if (y < 1 || !ymd.ok()) return std::nullopt;
    if (with_time) {
        if (pos >= s.size() || s[pos++] != ' ') return std::nullopt;
        if (!small_number(s, pos, h) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
        if (!small_number(s, pos, mi)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!small_number(s, pos, sec)) return std::nullopt;
        }
        if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    }
    // Trailing text makes the whole value unreadable, so "17.12.2026 10:25 ч." is not taken as
    // 10:25.
    if (pos != s.size()) return std::nullopt;
    return LocalUs{local_days{ymd}} + hours{h} + minutes{mi} + seconds{sec};
}

// Nullopt means not a string or not valid UTF-8; a text of blanks comes back as an empty string,
// which callers must test for separately.
std::optional<std::string> stripped(const Json& v) {
    if (!v.is_string() || !text::valid_utf8(v.get_ref<const std::string&>())) return std::nullopt;
    return text::strip(v.get_ref<const std::string&>());
}

// The instant of a text that known_date gave (always with an offset).
std::optional<Us> instant_of(const std::string& text) {
    const auto iso = clock::parse_iso(text);
    if (!iso || !iso->offset) return std::nullopt;
    return Us{iso->local.time_since_epoch() - *iso->offset};
}

std::string sofia_date(Us t) { return clock::format_date(year_month_day{floor<days>(sofia_local(t))}); }

}  // namespace

std::string known_date(const Json& value) {
    if (value.is_number()) {
        // Zero and negative numbers count as missing here, although from_ms itself accepts them.
        if (!positive(value)) return {};
        const auto t = from_ms(value);
        return t ? clock::format_iso(LocalUs{t->time_since_epoch()}, seconds{0}) : std::string();
    }
    const auto text = stripped(value);
    if (!text || text->empty()) return {};
    const auto iso = clock::parse_iso(*text);
    // An ISO text without an offset falls through to the dotted reader, which refuses it, and so
    // ends as empty text.
    if (iso && iso->offset) return *text;
    if (const auto local = read_dotted(*text, true)) return clock::format_iso(*local, sofia_offset_of(*local));
    return {};
}

std::string cancellation_date(const Json& sale, const Json& local_event, const Json& history) {
    if (std::string at = known_date(member(local_event, "at")); !at.empty()) return at;
    if (std::string at = known_date(member(sale, "cancelledAt")); !at.empty()) return at;

    const Json& own = member(sale, "changeHistory");
    // A given list wins even when it is empty; the sale's own history is then not consulted.
    const Json* entries = history.is_array() ? &history : own.is_array() ? &own : nullptr;
    if (entries) {
        std::string latest;
        Us latest_at{};
        for (const Json& entry : *entries) {
            if (!entry.is_object()) continue;
            if (member(entry, "action") != "cancel" && member(entry, "kind") != "monthly-cancel") continue;
            std::string at = known_date(member(entry, "at"));
            const auto instant = instant_of(at);
            if (at.empty() || !instant) continue;
            // Compared as instants, because the texts may carry different offsets: 10:00 UTC is
            // later than 11:30+02:00, which is 09:30 UTC. On a tie the earlier entry in the list
            // stays.
            if (latest.empty() || *instant > latest_at) {
                latest = std::move(at);
                latest_at = *instant;
            }
        }
        if (!latest.empty()) return latest;
    }

    // A Google copy keeps its row of the shared sales sheet: column 12 is the status,
    // column 13 the cancellation time.
    const bool google_copy =
        text_of(sale, "source") == "google-snapshot" || is_true(sale, "transferred") || is_true(sale, "readOnly");
    const Json& revision = member(sale, "googleRevision");
    if (google_copy && revision.is_string()) {
        const Json row = json::parse_or_null(revision.get_ref<const std::string&>());
        std::string identity = text_of(sale, "remoteId");
        // Without a remoteId the sale's id serves, less its prefix: "google-sale:G-7" becomes
        // "G-7", the form compared with the row's first column.
        if (identity.empty()) {
            identity = text_of(sale, "id");
            constexpr std::string_view prefix = "google-sale:";
            if (identity.starts_with(prefix)) identity.erase(0, prefix.size());
        }
        // The size test must come first, as it keeps the indexes below in range. The identity test
        // stops a row of another sale from supplying the date.
        if (row.is_array() && row.size() == 16 && row[0].is_string() && row[0] == identity && row[12] == "ОТМЕНЕНА")
            return known_date(row[13]);
    }
    return {};
}

std::string history_date(const Json& entry) {
    for (const char* key : {"createdAtMs", "submittedAtMs"}) {
        const Json& v = member(entry, key);
        if (!v.is_number()) continue;
        // A number out of range does not end the search; the next key is tried, then the texts.
        if (const auto t = from_ms(v)) return sofia_date(*t);
    }
    std::string text;
    for (const char* key : {"createdAt", "submittedAt"}) {
        const auto value = stripped(member(entry, key));
        if (value && !value->empty()) {
            text = *value;
            // The first text that is not blank decides, even if it proves unreadable: with "вчера"
            // in createdAt, submittedAt is not looked at.
            break;
        }
    }
    if (text.empty()) return {};
    if (const auto iso = clock::parse_iso(text)) {
        // Without an offset there is no instant to convert, so the written date stands. With one,
        // the Sofia day may differ: 2026-12-17T23:30:00Z gives 2026-12-18.
        if (!iso->offset) return clock::format_date(year_month_day{floor<days>(iso->local)});
        return sofia_date(Us{iso->local.time_since_epoch() - *iso->offset});
    }
    if (const auto local = read_dotted(text::prefix(text, 10), false))
        return clock::format_date(year_month_day{floor<days>(*local)});
    return {};
}

}  // namespace mealtix::history_dates
