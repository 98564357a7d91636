/*
 * Turns instants into calendar fields and ISO 8601 text in UTC, this computer's zone or Sofia
 * time, and reads such text back. An instant is floored to microseconds, shifted by its UTC offset
 * into a local_time, and then printed by format_fields or cut down to a date. The computer's
 * offset comes from the C library, while Sofia's is worked out here, so Sofia results do not
 * depend on the machine's zone settings. Both date and parse_iso check the day with read_date, but
 * date throws RuleError where parse_iso returns nullopt.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/errors.hpp"

namespace mealtix::clock {

using namespace std::chrono;

namespace {

using LocalUs = local_time<microseconds>;

// floor, not duration_cast: times before 1970 must round towards the past.
sys_time<microseconds> micros(TimePoint t) { return floor<microseconds>(t); }

// The wall-clock fields, microseconds only when not zero.
std::string format_fields(LocalUs local) {
    // Flooring to the day keeps the remainder non-negative before 1970: -1 us gives 1969-12-31 and
    // 86'399'999'999 us, printed as 23:59:59.999999.
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    long long us = (local - day).count();  // 0 <= us < one day
    const long long hours = us / 3'600'000'000LL;
    us %= 3'600'000'000LL;
    const long long minutes = us / 60'000'000LL;
    us %= 60'000'000LL;
    const long long seconds = us / 1'000'000LL;
    us %= 1'000'000LL;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), hours, minutes, seconds);
    // n is the length already written, so the fraction overwrites the terminating null. The
    // padding keeps its place value: 10 us is .000010.
    if (us != 0)
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", us);
    return buf;
}

// ±hh:mm, with :ss for the odd historical offset that has seconds.
std::string format_offset(long long offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // The sign is taken off before dividing, so it appears once: -12600 s becomes 12600, then
    // -03:30.
    long long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[32];
    if (a % 60 != 0)
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, a / 3600, a / 60 % 60,
                      a % 60);
    else
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, a / 3600, a / 60 % 60);
    return buf;
}

// This computer's UTC offset at the instant, from the C library's zone rules.
long long local_offset(sys_time<microseconds> t) {
    // Floored as well, so -1 us asks for the offset at second -1 and not at 0.
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
#ifdef _WIN32
    if (localtime_s(&tm, &secs) != 0) throw std::runtime_error("localtime_s failed");
    // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: 08:25
    // UTC shown as 10:25 gives 7200.
    return static_cast<long long>(_mkgmtime(&tm) - secs);
#else
    if (!localtime_r(&secs, &tm)) throw std::runtime_error("localtime_r failed");
    return tm.tm_gmtoff;
#endif
}

// A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
// negative char values, as in UTF-8 text.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` ASCII digits at `pos`.
bool number(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!digit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    // Written on success alone; callers pass uninitialised ints and must test the result before
    // using them.
    out = v;
    return true;
}

// YYYY-MM-DD of a real day (year 1 onwards).
std::optional<year_month_day> read_date(std::string_view s) {
    // The length is tested first, which makes the two index reads valid and refuses trailing text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    int y, m, d;
    if (!number(s, 0, 4, y) || !number(s, 5, 2, m) || !number(s, 8, 2, d)) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)},
                             day{static_cast<unsigned>(d)}};
    // ok() knows month lengths and leap years, but accepts year 0, hence the separate test.
    if (y < 1 || !ymd.ok()) return std::nullopt;
    return ymd;
}

// The last Sunday of the month at 01:00 UTC, as an instant: for March 2026 that is the 29th.
sys_time<microseconds> sofia_change(year y, month m) {
    return sys_days{year_month_weekday_last{y, m, weekday_last{Sunday}}} + hours{1};
}

}  // namespace

TimePoint system_now() { return system_clock::now(); }

// Does not apply the offset: local must already be shifted by it, as stamp and sofia_stamp do.
std::string format_iso(LocalUs local, seconds offset) { return format_fields(local) + format_offset(offset.count()); }

std::string stamp(TimePoint t) {
    const auto us = micros(t);
    // One offset serves both the shift and the printed suffix, so the two agree even next to a
    // clock change.
    const seconds offset{local_offset(us)};
    return format_iso(LocalUs{us.time_since_epoch() + offset}, offset);
}

std::string stamp(const Now& now) { return stamp(now()); }

LocalUs to_local(TimePoint t) {
    const auto us = micros(t);
    return LocalUs{us.time_since_epoch() + seconds{local_offset(us)}};
}

year_month_day local_today(const Now& now) { return year_month_day{floor<days>(to_local(now()))}; }

std::string local_naive(TimePoint t) { return format_fields(to_local(t)); }

std::string utc_stamp(TimePoint t) {
    // LocalUs is here just the type format_fields takes; the fields stay UTC.
    return format_fields(LocalUs{micros(t).time_since_epoch()}) + "+00:00";
}

year_month_day date(std::string_view text) {
    auto d = read_date(text);
    if (!d) throw RuleError("Невалидна дата");
    return *d;
}

std::string monday(std::string_view text) {
    // date throws first for an invalid day, so the Monday message implies a real date.
    if (weekday{sys_days{date(text)}} != Monday) throw RuleError("Изберете понеделник");
    return std::string(text);
}

std::string format_date(year_month_day d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return buf;
}

year_month_day monday_of(year_month_day d) {
    const sys_days day{d};
    // Weekday subtraction wraps to 0..6 days, so a Sunday goes back six days instead of forward
    // one.
    return year_month_day{day - (weekday{day} - Monday)};
}

// Counting in sys_days carries over months and leap days: 2024-02-28 plus 1 is 2024-02-29.
year_month_day add_days(year_month_day d, int n) { return year_month_day{sys_days{d} + days{n}}; }

TimePoint Iso::instant() const {
    if (!offset) throw std::logic_error("naive ISO time has no instant");
    return TimePoint{sys_time<microseconds>{local.time_since_epoch() - *offset}};
}

std::optional<Iso> parse_iso(std::string_view s) {
    // substr clips at the end of a shorter text, which read_date then refuses by its length.
    const auto d = read_date(s.substr(0, 10));
    if (!d) return std::nullopt;
    Iso iso;
    iso.local = LocalUs{local_days{*d}};
    if (s.size() == 10) return iso;

    std::size_t pos = 10;
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    int h, m, sec = 0;
    // number has proved two characters at pos, so the length must be tested again before the colon
    // is read.
    if (!number(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
        !number(s, pos + 3, 2, m))
        return std::nullopt;
    pos += 5;
    long long frac = 0;
    if (pos < s.size() && s[pos] == ':') {
        if (!number(s, pos + 1, 2, sec)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            std::size_t n = 0;
            // Takes up to seven digits so that a seventh is noticed and refused below, not
            // silently dropped.
            while (pos < s.size() && digit(s[pos]) && n < 7) {
                frac = frac * 10 + (s[pos] - '0');
                ++pos;
                ++n;
            }
            if (n < 1 || n > 6) return std::nullopt;
            // Scales to microseconds: .5 arrives as 5 with n = 1 and becomes 500000.
            for (; n < 6; ++n) frac *= 10;
        }
    }
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    iso.local += hours{h} + minutes{m} + seconds{sec} + microseconds{frac};

    // Each step above checked the length before moving pos, so pos is at most s.size() here and
    // s[pos] below is valid.
    if (pos == s.size()) return iso;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
        // Zero is a known offset, unlike an absent one, so instant() works for it.
        iso.offset = seconds{0};
        return iso;
    }
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    const bool negative = s[pos] == '-';
    int oh, om;
    std::string_view rest = s.substr(pos + 1);
    if (rest.size() == 5 && rest[2] == ':') {
        if (!number(rest, 0, 2, oh) || !number(rest, 3, 2, om)) return std::nullopt;
    } else if (rest.size() == 4) {
        if (!number(rest, 0, 2, oh) || !number(rest, 2, 2, om)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    const seconds off = hours{oh} + minutes{om};
    // The sign covers hours and minutes together: -05:30 is -19800 s.
    iso.offset = negative ? -off : off;
    return iso;
}

seconds sofia_offset(TimePoint t) {
    const auto us = micros(t);
    // The UTC year can differ from Sofia's for the last hours of December, but both fall in
    // winter, so the result is the same.
    const year y = year_month_day{floor<days>(us)}.year();
    // Half-open range: the instant of a change already has the new offset.
    const bool summer = us >= sofia_change(y, March) && us < sofia_change(y, October);
    return summer ? hours{3} : hours{2};
}

local_time<microseconds> to_sofia(TimePoint t) {
    const auto us = micros(t);
    return LocalUs{us.time_since_epoch() + sofia_offset(us)};
}

TimePoint from_sofia(local_time<microseconds> local) {
    // Tries the local time under both offsets and keeps the summer reading if the rule confirms
    // it. On 2026-03-29, 03:30 gives 00:30 UTC, still winter, so the result is 01:30 UTC, which
    // Sofia clocks show as 04:30.
    const sys_time<microseconds> summer{local.time_since_epoch() - hours{3}};
    const sys_time<microseconds> winter{local.time_since_epoch() - hours{2}};
    // Both readings valid: the repeated autumn hour, take the earlier (summer) one.
    if (sofia_offset(summer) == hours{3}) return summer;
    // Only winter valid, or neither (the missing spring hour, read with the winter offset).
    return winter;
}

std::string sofia_stamp(TimePoint t) {
    const auto us = micros(t);
    const seconds offset = sofia_offset(us);
    return format_iso(LocalUs{us.time_since_epoch() + offset}, offset);
}

year_month_day sofia_today(const Now& now) {
    // The shift comes before the floor, so the date turns at Sofia midnight, 22:00 UTC in winter.
    return year_month_day{floor<days>(to_sofia(now()))};
}

}  // namespace mealtix::clock
