/*
 * Reduces an operation's date, given in one of several shapes, to the Monday that names its week.
 * Numbers and date-times are instants, so they are moved to Sofia time before the day is taken; a
 * bare date already is a day and skips the zone. All accepted shapes then meet in monday_of.
 */
#include "core/operation_week.hpp"

#include <chrono>
#include <cmath>

#include "core/clock.hpp"
#include "core/errors.hpp"

namespace mealtix::operation_week {

namespace {

using namespace std::chrono;

// The clock's time points count nanoseconds in 64 bits (about 1678 to 2262); instants
// are taken only well inside that range, from 1748 to 2191.
constexpr double kMaxMilliseconds = 7.0e12;

[[noreturn]] void unreadable() { throw RuleError("Невалидна дата"); }

bool date_form(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

year_month_day sofia_day(clock::TimePoint t) { return year_month_day{floor<days>(clock::to_sofia(t))}; }

}  // namespace

std::string week_of(const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        throw RuleError("Липсва дата на операция.");
    year_month_day day;
    if (value.is_number()) {
        const double ms = value.get<double>();
        // Checked before the cast, since converting a double that long long cannot hold is
        // undefined. 7.0e12 ms is 7.0e18 ns, below the 64-bit limit of about 9.22e18.
        if (!std::isfinite(ms) || std::fabs(ms) > kMaxMilliseconds) unreadable();
        // floor keeps instants before the epoch in order: -0.5 becomes -1, not 0.
        const milliseconds whole{static_cast<long long>(std::floor(ms))};
        day = sofia_day(clock::TimePoint{duration_cast<clock::TimePoint::duration>(whole)});
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (date_form(s)) {
            day = clock::date(s);
        } else {
            const auto iso = clock::parse_iso(s);
            if (!iso) unreadable();
            if (!iso->offset) throw RuleError("Непроверена часова зона.");
            // 23:30 at +02:00 gives 21:30 UTC. The range is tested in milliseconds before
            // instant() produces a clock time point.
            const auto utc = iso->local.time_since_epoch() - *iso->offset;
            if (std::fabs(static_cast<double>(duration_cast<milliseconds>(utc).count())) > kMaxMilliseconds)
                unreadable();
            day = sofia_day(iso->instant());
        }
    } else {
        unreadable();
    }
    return clock::format_date(clock::monday_of(day));
}

}  // namespace mealtix::operation_week
