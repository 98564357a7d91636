#pragma once
// Time of the till. Nothing reads the wall clock except through a Now source,
// so tests can fix the time.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mealtix::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Now = std::function<TimePoint()>;

// The wall clock.
TimePoint system_now();

// Local time of this computer with its UTC offset, ISO 8601, microseconds only
// when not zero: 2026-12-17T10:25:31.123456+02:00.
std::string stamp(TimePoint t);
std::string stamp(const Now& now = system_now);
// The same without the offset: 2026-12-17T10:25:31.123456.
std::string local_naive(TimePoint t);
// This computer's wall-clock fields at the instant, and its date today.
std::chrono::local_time<std::chrono::microseconds> to_local(TimePoint t);
std::chrono::year_month_day local_today(const Now& now = system_now);
// UTC with offset +00:00: 2026-12-17T08:25:31+00:00.
std::string utc_stamp(TimePoint t);
// Wall-clock fields with the given UTC offset, in the same form.
std::string format_iso(std::chrono::local_time<std::chrono::microseconds> local, std::chrono::seconds offset);

// Strict YYYY-MM-DD of a real day, else RuleError("Невалидна дата").
std::chrono::year_month_day date(std::string_view text);
// The same text when that day is a Monday, else RuleError("Изберете понеделник").
std::string monday(std::string_view text);
std::string format_date(std::chrono::year_month_day d);
// The Monday on or before the day.
std::chrono::year_month_day monday_of(std::chrono::year_month_day d);
std::chrono::year_month_day add_days(std::chrono::year_month_day d, int days);

// An ISO 8601 date-time as read from outside.
struct Iso {
    std::chrono::local_time<std::chrono::microseconds> local;  // the wall-clock fields as written
    std::optional<std::chrono::seconds> offset;                 // absent: a naive text
    // The instant; only for a text with an offset.
    TimePoint instant() const;
};
// Accepts YYYY-MM-DD, optional T or blank then hh:mm[:ss[.ffffff]], optional Z or ±hh:mm.
// A date alone is midnight, naive. Returns nullopt for anything else.
std::optional<Iso> parse_iso(std::string_view text);

// The school's calendar zone, Europe/Sofia by the EU rule: UTC+2, UTC+3 from the last
// Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC.
std::chrono::seconds sofia_offset(TimePoint t);
std::chrono::local_time<std::chrono::microseconds> to_sofia(TimePoint t);
// A Sofia wall-clock time as an instant; in the autumn's repeated hour the earlier
// instant, in the spring's missing hour the time as if the offset had not changed.
TimePoint from_sofia(std::chrono::local_time<std::chrono::microseconds> local);
// Sofia time with offset, ISO 8601 (microseconds only when not zero).
std::string sofia_stamp(TimePoint t);
// Today's date in Sofia.
std::chrono::year_month_day sofia_today(const Now& now = system_now);

}  // namespace mealtix::clock
