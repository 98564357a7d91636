/*
 * Checks the clock functions against fixed instants and texts, so the results do not depend on
 * when the tests run. The helpers utc and local build expected values from calendar literals, and
 * functions that ask for the current time get a lambda as their source. Where the computer's zone
 * matters, a LocalZone is held in scope around the checks. The Sofia rule is compared with the
 * system's zone database if that is installed, and with hand-written transitions in any case.
 * Parsing is covered by one table of accepted texts and one of refused ones.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/errors.hpp"
#include "testing/fixtures.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
namespace clk = mealtix::clock;

namespace {

using mealtix::test_support::LocalZone;

// The time of day counts as UTC and may pass 24h, since it is simply added to midnight.
clk::TimePoint utc(year_month_day d, microseconds time = 0us) {
    return clk::TimePoint{sys_days{d} + time};
}

// Wall-clock fields with no zone. The type differs from utc's, so the compiler refuses to compare
// the two.
local_time<microseconds> local(year_month_day d, microseconds time = 0us) {
    return local_days{d} + time;
}

// Needed because a C library may quietly use UTC for a zone name it cannot find, and the
// comparisons would then fail for a reason outside the clock code.
bool have_sofia_zoneinfo() {
    return std::filesystem::exists("/usr/share/zoneinfo/Europe/Sofia");
}

}  // namespace

TEST(Clock, SofiaRuleMatchesZoneinfoEveryHour2000To2040) {
    if (!have_sofia_zoneinfo()) GTEST_SKIP() << "no zoneinfo for Europe/Sofia";
    // Has to outlive the loop, since localtime_r answers in the zone in force at the call.
    LocalZone tz("Europe/Sofia");
    const auto end = utc(2040y / 12 / 31, 23h);
    int mismatches = 0;
    // Hourly steps are enough to hit both changes exactly, as they fall on a full UTC hour. The 41
    // years give 359'424 instants.
    for (auto t = utc(2000y / 1 / 1); t <= end; t += 1h) {
        const std::time_t secs = system_clock::to_time_t(t);
        std::tm tm{};
        ASSERT_NE(localtime_r(&secs, &tm), nullptr);
        const auto ours = clk::sofia_offset(t).count();
        // The counter rises for every difference, but the details are printed for the first five,
        // so a broken rule does not flood the log; the total is checked after the loop.
        if (ours != tm.tm_gmtoff && ++mismatches <= 5)
            ADD_FAILURE() << clk::utc_stamp(t) << ": rule " << ours << " s, zoneinfo "
                          << tm.tm_gmtoff << " s";
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Clock, SofiaTransitionsAndRoundTrips) {
    // 2026: summer time from 29 March 01:00 UTC to 25 October 01:00 UTC.
    EXPECT_EQ(clk::sofia_stamp(utc(2026y / 3 / 29, 59min + 59s)), "2026-03-29T02:59:59+02:00");
    // One second after the line above, Sofia clocks jump from 02:59:59 to 04:00:00.
    EXPECT_EQ(clk::sofia_stamp(utc(2026y / 3 / 29, 1h)), "2026-03-29T04:00:00+03:00");
    EXPECT_EQ(clk::sofia_stamp(utc(2026y / 10 / 25, 59min + 59s + 500000us)),
              "2026-10-25T03:59:59.500000+03:00");
    // Half a second after the previous instant the clock falls back to 03:00:00, and the offset in
    // the text is what tells the two passes apart.
    EXPECT_EQ(clk::sofia_stamp(utc(2026y / 10 / 25, 1h)), "2026-10-25T03:00:00+02:00");

    for (auto year : {2025y, 2026y, 2037y}) {
        const sys_days spring{year / March / Sunday[last]};
        const sys_days autumn{year / October / Sunday[last]};
        for (auto day : {spring, autumn}) {
            const clk::TimePoint change{day + 1h};
            // 67.000123 s does not divide an hour, so the samples fall on varying seconds and
            // fractions. It is a whole number of microseconds, so flooring in to_sofia loses
            // nothing and the round trip can be exact.
            for (auto t = change - 3h; t <= change + 3h; t += 1min + 7s + 123us) {
                const auto back = clk::from_sofia(clk::to_sofia(t));
                // The repeated autumn hour reads as its first occurrence.
                const bool repeated = day == autumn && t >= change && t < change + 1h;
                // On 2026-10-25 both 00:30 and 01:30 UTC show as 03:30 in Sofia; from_sofia
                // returns 00:30, an hour before the second one.
                EXPECT_EQ(back, repeated ? t - 1h : t) << clk::utc_stamp(t);
            }
        }
    }

    // Missing spring hour: read with the winter offset.
    EXPECT_EQ(clk::from_sofia(local(2026y / 3 / 29, 3h + 30min)), utc(2026y / 3 / 29, 1h + 30min));
    // Repeated autumn hour: the earlier instant.
    EXPECT_EQ(clk::from_sofia(local(2026y / 10 / 25, 3h + 30min)), utc(2026y / 10 / 25, 30min));
    // The first time after the repeated hour. Its summer reading is 01:00 UTC, exactly the change,
    // where the rule already says winter, so 02:00 UTC must come back.
    EXPECT_EQ(clk::from_sofia(local(2026y / 10 / 25, 4h)), utc(2026y / 10 / 25, 2h));
}

TEST(Clock, SofiaTodayUsesInjectedSource) {
    // 00:30 on 1 January in Sofia while UTC is still in the old year.
    const clk::Now late_new_year = [] { return utc(2026y / 12 / 31, 22h + 30min); };
    EXPECT_EQ(clk::sofia_today(late_new_year), 2027y / 1 / 1);
    // 23:59 in Sofia, one minute before the date turns.
    const clk::Now before = [] { return utc(2026y / 12 / 31, 21h + 59min); };
    EXPECT_EQ(clk::sofia_today(before), 2026y / 12 / 31);
}

TEST(Clock, StampsInFixedZones) {
    // Skips this block alone; the zones further down are spelled out in full and need no zone
    // database.
    if (have_sofia_zoneinfo()) {
        LocalZone tz("Europe/Sofia");
        const auto winter = utc(2026y / 12 / 17, 8h + 25min + 31s + 123456us);
        EXPECT_EQ(clk::stamp(winter), "2026-12-17T10:25:31.123456+02:00");
        EXPECT_EQ(clk::local_naive(winter), "2026-12-17T10:25:31.123456");
        // Crosses local midnight, so the date must move with the hours, and whole seconds must
        // print no fraction.
        const auto summer = utc(2026y / 7 / 1, 21h + 5s);
        EXPECT_EQ(clk::stamp(summer), "2026-07-02T00:00:05+03:00");
        EXPECT_EQ(clk::local_naive(summer), "2026-07-02T00:00:05");
        EXPECT_EQ(clk::stamp([&] { return winter; }), "2026-12-17T10:25:31.123456+02:00");
    }
    // Before 1970 the fields must floor, not truncate towards zero.
    const clk::TimePoint just_before_epoch{-1us};
    {
        // POSIX zone strings count westwards, so -5:30 here means five and a half hours ahead of
        // UTC, as the name in brackets says.
        LocalZone tz("<+0530>-5:30");
        EXPECT_EQ(clk::stamp(just_before_epoch), "1970-01-01T05:29:59.999999+05:30");
        // The local date turns at local midnight, 18:30 UTC here.
        EXPECT_EQ(clk::local_today([] { return utc(2026y / 12 / 31, 18h + 29min); }), 2026y / 12 / 31);
        EXPECT_EQ(clk::local_today([] { return utc(2026y / 12 / 31, 18h + 30min); }), 2027y / 1 / 1);
    }
    {
        LocalZone tz("<-0330>3:30");
        // A negative offset that is not a whole hour: the minus must appear once, before the
        // hours, and not again at the minutes.
        EXPECT_EQ(clk::stamp(just_before_epoch), "1969-12-31T20:29:59.999999-03:30");
        EXPECT_EQ(clk::local_naive(utc(1900y / 1 / 1, 12h)), "1900-01-01T08:30:00");
    }
    EXPECT_EQ(clk::utc_stamp(just_before_epoch), "1969-12-31T23:59:59.999999+00:00");
    EXPECT_EQ(clk::utc_stamp(utc(1900y / 1 / 1)), "1900-01-01T00:00:00+00:00");
    EXPECT_EQ(clk::utc_stamp(utc(1969y / 7 / 20, 20h + 17min + 40s + 10us)),
              "1969-07-20T20:17:40.000010+00:00");
    // Nanoseconds are floored to the microsecond as well.
    EXPECT_EQ(clk::utc_stamp(clk::TimePoint{1s + 999ns}), "1970-01-01T00:00:01+00:00");
    // Truncating towards zero would give midnight of 1970-01-01 instead.
    EXPECT_EQ(clk::utc_stamp(clk::TimePoint{-1ns}), "1969-12-31T23:59:59.999999+00:00");
}

TEST(Clock, DateAndMonday) {
    EXPECT_EQ(clk::date("2024-02-29"), 2024y / 2 / 29);
    EXPECT_EQ(clk::date("2026-12-31"), 2026y / 12 / 31);
    // Several entries pass all checks but one: \"+026-12-14\" has the right length and dashes and
    // fails on the digits, \"0000-01-01\" fails on the year alone, and \"2023-02-29\" on the leap
    // year.
    for (const char* bad : {"2026-02-30", "2023-02-29", "2026-2-3", " 2026-12-14", "2026-12-14x",
                            "2026-12-14 ", "2026/12/14", "+026-12-14", "2026-13-01", "2026-00-10",
                            "2026-01-00", "0000-01-01", "2026-1a-01", ""}) {
        try {
            clk::date(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const mealtix::RuleError& e) {
            // Caught by hand because the message is checked too. Another exception type would not
            // be caught here and would fail the test.
            EXPECT_STREQ(e.what(), "Невалидна дата") << bad;
        }
    }

    EXPECT_EQ(clk::monday("2026-12-14"), "2026-12-14");
    try {
        clk::monday("2026-12-16");  // a Wednesday
        ADD_FAILURE() << "accepted a Wednesday";
    } catch (const mealtix::RuleError& e) {
        EXPECT_STREQ(e.what(), "Изберете понеделник");
    }
    // An invalid text is reported as a date error first.
    try {
        clk::monday("2026-02-30");
        ADD_FAILURE();
    } catch (const mealtix::RuleError& e) {
        EXPECT_STREQ(e.what(), "Невалидна дата");
    }
}

TEST(Clock, CalendarHelpers) {
    EXPECT_EQ(clk::format_date(2026y / 1 / 5), "2026-01-05");
    // Years below 1000 keep four digits, the width read_date requires.
    EXPECT_EQ(clk::format_date(987y / 12 / 31), "0987-12-31");
    EXPECT_EQ(clk::monday_of(2026y / 12 / 14), 2026y / 12 / 14);  // Monday
    // The far end of the week, six days back; counting weeks from Sunday would give the 20th or
    // the 21st.
    EXPECT_EQ(clk::monday_of(2026y / 12 / 20), 2026y / 12 / 14);  // Sunday
    EXPECT_EQ(clk::monday_of(2027y / 1 / 1), 2026y / 12 / 28);    // across the year
    EXPECT_EQ(clk::add_days(2024y / 2 / 28, 1), 2024y / 2 / 29);
    EXPECT_EQ(clk::add_days(2026y / 3 / 1, -1), 2026y / 2 / 28);
    EXPECT_EQ(clk::add_days(2026y / 12 / 28, 7), 2027y / 1 / 4);
}

TEST(Clock, ParseIsoAccepts) {
    struct Case {
        const char* text;
        local_time<microseconds> local;
        std::optional<seconds> offset;
    };
    // Besides the plain forms, these cover fractions of one and three digits (.5 is 500000 us,
    // .012 is 12000 us), an offset without a colon, one without seconds before it, and a negative
    // offset whose minutes must also be negative.
    const Case cases[] = {
        {"2026-12-17", local(2026y / 12 / 17), std::nullopt},
        {"2026-12-17T10:25", local(2026y / 12 / 17, 10h + 25min), std::nullopt},
        {"2026-12-17 10:25:31", local(2026y / 12 / 17, 10h + 25min + 31s), std::nullopt},
        {"2026-12-17T10:25:31.123456", local(2026y / 12 / 17, 10h + 25min + 31s + 123456us),
         std::nullopt},
        {"2026-12-17T10:25:31.5Z", local(2026y / 12 / 17, 10h + 25min + 31s + 500000us), 0s},
        {"2026-12-17T10:25:31.012+02:00", local(2026y / 12 / 17, 10h + 25min + 31s + 12000us),
         2h},
        {"2026-12-17T23:59:59-05:30", local(2026y / 12 / 17, 23h + 59min + 59s),
         -(5h + 30min)},
        {"2026-12-17T00:00+0300", local(2026y / 12 / 17), 3h},
        {"2024-02-29T12:00:00+00:00", local(2024y / 2 / 29, 12h), 0s},
    };
    for (const auto& c : cases) {
        const auto iso = clk::parse_iso(c.text);
        // ASSERT leaves the test here on a refusal, since the lines below dereference the
        // optional.
        ASSERT_TRUE(iso) << c.text;
        EXPECT_EQ(iso->local, c.local) << c.text;
        // Compares the optionals themselves, so a missing offset does not pass for 0s.
        EXPECT_EQ(iso->offset, c.offset) << c.text;
    }

    EXPECT_EQ(clk::parse_iso("2026-12-17T10:25:31.25+02:00")->instant(),
              utc(2026y / 12 / 17, 8h + 25min + 31s + 250000us));
    // A negative offset moves the instant later: 01:00 at -03:00 is 04:00 UTC.
    EXPECT_EQ(clk::parse_iso("2026-12-17T01:00:00-03:00")->instant(),
              utc(2026y / 12 / 17, 4h));
    // The text parses, but without an offset it names no instant, so the throw must come from
    // instant().
    EXPECT_THROW(clk::parse_iso("2026-12-17T10:25:31")->instant(), std::logic_error);
}

TEST(Clock, ParseIsoRefuses) {
    // Some entries reach deep into the parser. \"+02:0\" leaves four characters and takes the
    // branch without a colon, where \":0\" is not a number; \"+-2:00\" has its colon in the right
    // place and fails on the second sign. \"10:25.5\" fails because a fraction is read after
    // seconds alone, and \"2026-12-17Z\" because a date by itself takes no zone.
    for (const char* bad :
         {"", "2026-12-17T", "2026-12-17 ", "2026-12-17x10:25", "2026-12-17t10:25",
          "2026-02-30T10:00", "2026-2-17T10:25", "2026-12-17T24:00", "2026-12-17T10:60",
          "2026-12-17T10:25:60", "2026-12-17T1:25", "2026-12-17T10", "2026-12-17T10:25:3",
          "2026-12-17T10:25:31.", "2026-12-17T10:25:31.1234567", "2026-12-17T10:25:31,5",
          "2026-12-17T10:25.5", "2026-12-17Z", "2026-12-17T10:25:31z", "2026-12-17T10:25:31+2",
          "2026-12-17T10:25:31+02", "2026-12-17T10:25:31+02:0", "2026-12-17T10:25:31+24:00",
          "2026-12-17T10:25:31+02:60", "2026-12-17T10:25:31+02:00 ", "2026-12-17T10:25:31Z+01:00",
          " 2026-12-17T10:25", "2026-12-17T10:25:31+-2:00"}) {
        EXPECT_FALSE(clk::parse_iso(bad)) << "accepted '" << bad << "'";
    }
}
